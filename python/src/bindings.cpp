// The model's Basic Model Interface as the Python extension module _zelm.
// Arrays cross as numpy arrays of doubles and ints; the stores and the
// land-surface arrays can be handed out as views of the model's own memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "coupling/bmi.hpp"
#include "model/zelm.hpp"

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<int, py::array::c_style | py::array::forcecast>;
// Destinations the model fills: taken only as they are (no converted copy,
// which would leave the caller's array untouched), anything else refused.
using DoubleDest = py::array_t<double, py::array::c_style>;
using IntDest = py::array_t<int, py::array::c_style>;

// Checks that a caller's buffer holds at least n items.
template <typename A>
void Require(const A& a, py::ssize_t n, const char* what) {
  // Only a lower bound: a longer array passes. The size counts items over all dimensions, so a 3
  // by 2 array serves for 6 values.
  if (a.size() < n) {
    throw std::invalid_argument(std::string(what) + ": expected " +
                                std::to_string(n) + " values, found " +
                                std::to_string(a.size()));
  }
}

// With 800 bytes at 8 each this gives 100. An unknown name or a model not yet initialized throws
// here, before a caller's buffer is touched.
int Count(zelm::Bmi& b, const std::string& name) {
  return b.GetVarNbytes(name) / b.GetVarItemsize(name);
}

}  // namespace

// Methods with plain arguments are bound directly; those that take raw pointers go through a
// lambda that checks the array's length first, as a bare pointer carries none. An
// std::invalid_argument reaches Python as a ValueError through pybind11's own translation.
PYBIND11_MODULE(_zelm, m) {
  m.doc() = "The zelm watershed model behind its Basic Model Interface.";
  // A fatal condition of the model (bad input, a failed solver call) keeps
  // its message and becomes a RuntimeError.
  py::register_exception_translator([](std::exception_ptr p) {
    // Only ZelmExit is caught: any other exception leaves the lambda again and goes on to the
    // translators registered before this one.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ZelmExit& e) {
      std::string text = e.message();
      while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) {
        text.erase(text.begin());
      }
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // A silent stop, or a message of nothing but blanks and newlines, still gives Python a text,
      // with the status in it.
      if (text.empty()) {
        text = "zelm: the run ended with status " + std::to_string(e.status());
      }
      PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
  });

  // initialize has to come before update, the times and the grid calls, which throw without an
  // open run; the name lists and units need none.
  py::class_<zelm::Bmi>(m, "Bmi")
      .def(py::init<>())
      .def("initialize", &zelm::Bmi::Initialize, py::arg("config_file"))
      .def("update", &zelm::Bmi::Update)
      .def("update_until", &zelm::Bmi::UpdateUntil, py::arg("time"))
      .def("finalize", &zelm::Bmi::Finalize)
      .def("get_component_name", &zelm::Bmi::GetComponentName)
      .def("get_input_item_count", &zelm::Bmi::GetInputItemCount)
      .def("get_output_item_count", &zelm::Bmi::GetOutputItemCount)
      .def("get_input_var_names", &zelm::Bmi::GetInputVarNames)
      .def("get_output_var_names", &zelm::Bmi::GetOutputVarNames)
      .def("get_var_grid", &zelm::Bmi::GetVarGrid)
      .def("get_var_type", &zelm::Bmi::GetVarType)
      .def("get_var_units", &zelm::Bmi::GetVarUnits)
      .def("get_var_itemsize", &zelm::Bmi::GetVarItemsize)
      .def("get_var_nbytes", &zelm::Bmi::GetVarNbytes)
      .def("get_var_location", &zelm::Bmi::GetVarLocation)
      .def("get_current_time", &zelm::Bmi::GetCurrentTime)
      .def("get_start_time", &zelm::Bmi::GetStartTime)
      .def("get_end_time", &zelm::Bmi::GetEndTime)
      .def("get_time_units", &zelm::Bmi::GetTimeUnits)
      .def("get_time_step", &zelm::Bmi::GetTimeStep)
      .def(
          "get_value",
          [](zelm::Bmi& b, const std::string& name, DoubleDest dest) {
            Require(dest, Count(b, name), name.c_str());
            b.GetValue(name, dest.mutable_data());
            return dest;
          },
          py::arg("name"), py::arg("dest").noconvert())
      .def("get_value_ptr",
           [](py::object self, const std::string& name) -> py::object {
             zelm::Bmi& b = self.cast<zelm::Bmi&>();
             void* ptr = b.GetValuePtr(name);
             // State slices and per-element arrays can be viewed; heads, table columns and
             // forcings give None, so callers need get_value for them.
             if (ptr == nullptr) return py::none();
             // A view of the model's memory. The view holds the model's
             // keeper of that memory, so that it stays valid after finalize
             // (and after the model object is gone).
             auto* keeper =
                 new std::shared_ptr<zelm::Bmi::ViewMemory>(b.view_memory());
             // A capsule carries one bare pointer, hence the shared_ptr on the heap; deleting it
             // gives up this view's share. GetValuePtr has to run before the keeper is fetched, as
             // it creates it on first use.
             py::capsule owner(keeper, [](void* k) {
               delete static_cast<std::shared_ptr<zelm::Bmi::ViewMemory>*>(k);
             });
             // With owner as its base the array uses the memory in place instead of copying it.
             // Nothing is evaluated here, so a view of a flux array shows what the last evaluation
             // left, while get_value evaluates first.
             return py::array_t<double>({Count(b, name)}, {sizeof(double)},
                                        static_cast<double*>(ptr), owner);
           })
      .def(
          "get_value_at_indices",
          [](zelm::Bmi& b, const std::string& name, DoubleDest dest,
             Ints inds) {
            // dest needs one place per index, not per element. Read tests each index as it goes,
            // so a bad one throws after earlier places are filled.
            Require(dest, inds.size(), name.c_str());
            b.GetValueAtIndices(name, dest.mutable_data(),
                                const_cast<int*>(inds.data()),
                                static_cast<int>(inds.size()));
            return dest;
          },
          py::arg("name"), py::arg("dest").noconvert(), py::arg("inds"))
      .def("set_value",
           [](zelm::Bmi& b, const std::string& name, Doubles src) {
             // Exactly one value per element or segment: a longer array is
             // a caller's mistake, not values to drop.
             if (src.size() != Count(b, name)) {
               throw std::invalid_argument(
                   name + ": expected " + std::to_string(Count(b, name)) +
                   " values, found " + std::to_string(src.size()));
             }
             // src may be a converted temporary, since Write only reads from it. Write checks
             // every value before it changes the model, so a refused array leaves the variable as
             // it was.
             b.SetValue(name, const_cast<double*>(src.data()));
           })
      .def("set_value_at_indices",
           [](zelm::Bmi& b, const std::string& name, Ints inds, Doubles src) {
             // Unlike set_value, surplus values are ignored: 5 values with 3 indices use the first
             // 3. Where an index repeats, the later value stays.
             Require(src, inds.size(), name.c_str());
             b.SetValueAtIndices(name, const_cast<int*>(inds.data()),
                                 static_cast<int>(inds.size()),
                                 const_cast<double*>(src.data()));
           })
      .def("get_grid_rank", &zelm::Bmi::GetGridRank)
      .def("get_grid_size", &zelm::Bmi::GetGridSize)
      .def("get_grid_type", &zelm::Bmi::GetGridType)
      .def("get_grid_node_count", &zelm::Bmi::GetGridNodeCount)
      .def("get_grid_edge_count", &zelm::Bmi::GetGridEdgeCount)
      .def("get_grid_face_count", &zelm::Bmi::GetGridFaceCount)
      .def("get_river_node_mesh_nodes", &zelm::Bmi::GetRiverNodeMeshNodes)
      .def(
          "get_grid_x",
          [](zelm::Bmi& b, int grid, DoubleDest x) {
            // An unknown grid throws in the count, before x is written. Grid 1 counts the river
            // network's own nodes, not the mesh's.
            Require(x, b.GetGridNodeCount(grid), "x");
            b.GetGridX(grid, x.mutable_data());
            return x;
          },
          py::arg("grid"), py::arg("x").noconvert())
      .def(
          "get_grid_y",
          [](zelm::Bmi& b, int grid, DoubleDest y) {
            Require(y, b.GetGridNodeCount(grid), "y");
            b.GetGridY(grid, y.mutable_data());
            return y;
          },
          py::arg("grid"), py::arg("y").noconvert())
      .def(
          "get_grid_z",
          [](zelm::Bmi& b, int grid, DoubleDest z) {
            // z receives each node's zmax, in the same node order as x and y.
            Require(z, b.GetGridNodeCount(grid), "z");
            b.GetGridZ(grid, z.mutable_data());
            return z;
          },
          py::arg("grid"), py::arg("z").noconvert())
      .def(
          "get_grid_edge_nodes",
          [](zelm::Bmi& b, int grid, IntDest v) {
            // Edge k takes v[2k] and v[2k+1], so 5 edges need 10 places. On grid 1 the numbers are
            // positions in the river node list, which get_river_node_mesh_nodes maps to mesh
            // nodes.
            Require(v, 2 * b.GetGridEdgeCount(grid), "edge_nodes");
            b.GetGridEdgeNodes(grid, v.mutable_data());
            return v;
          },
          py::arg("grid"), py::arg("v").noconvert())
      .def(
          "get_grid_face_edges",
          [](zelm::Bmi& b, int grid, IntDest v) {
            // The river grid has no faces, so there the need is 0 and v stays untouched. On the
            // mesh, entry 3i+j is the edge opposite vertex j of face i.
            Require(v, 3 * b.GetGridFaceCount(grid), "face_edges");
            b.GetGridFaceEdges(grid, v.mutable_data());
            return v;
          },
          py::arg("grid"), py::arg("v").noconvert())
      .def(
          "get_grid_face_nodes",
          [](zelm::Bmi& b, int grid, IntDest v) {
            // Node numbers come out counted from 0, one less than the model's own, three in a row
            // for each face.
            Require(v, 3 * b.GetGridFaceCount(grid), "face_nodes");
            b.GetGridFaceNodes(grid, v.mutable_data());
            return v;
          },
          py::arg("grid"), py::arg("v").noconvert())
      .def(
          "get_grid_nodes_per_face",
          [](zelm::Bmi& b, int grid, IntDest v) {
            Require(v, b.GetGridFaceCount(grid), "nodes_per_face");
            b.GetGridNodesPerFace(grid, v.mutable_data());
            return v;
          },
          py::arg("grid"), py::arg("v").noconvert());
}
