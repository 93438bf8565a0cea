// The model behind the Basic Model Interface (BMI 2.0): a coupler or a
// calibration script opens a run from a small configuration file, advances it
// one land-surface step at a time or up to a time of its choosing, reads and
// writes the stores, reads the fluxes, and may supply the meteorological
// forcing itself instead of the forcing file's series.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "run/run.hpp"

namespace zelm {

// The function set and names of the BMI 2.0 C++ interface. Times are model
// minutes ("min"); every variable is a double array, one value per element
// (location "face", grid 0: the triangular mesh) or per river segment
// (location "edge", grid 1: the river network, its edges the segments).
class Bmi {
 public:
  // RunConsole output (banner, progress, warnings) goes to `out`, operator
  // answers come from `in`: standard output and input unless a caller
  // redirects them.
  explicit Bmi(FILE* out = stdout, FILE* in = stdin) : out_(out), in_(in) {}
  Bmi(const Bmi&) = delete;
  Bmi& operator=(const Bmi&) = delete;
  ~Bmi();

  // The configuration file names the project and any command-line options,
  // as words separated by blanks or line ends ("#" starts a comment to the
  // end of its line): words that begin with "--" are options, the first
  // other word is the project name, taken relative to the configuration
  // file's directory.
  void Initialize(std::string config_file);
  // One time step of GetTimeStep() (ETStep): to the next multiple of the
  // land-surface step after the start time (or the end of the run), with
  // every output it reaches.
  void Update();
  // Land-surface steps until the model time is `time`, the last step ending
  // exactly there; a time before the current one is refused.
  void UpdateUntil(double time);
  void Finalize();

  std::string GetComponentName();
  int GetInputItemCount();
  int GetOutputItemCount();
  std::vector<std::string> GetInputVarNames();
  std::vector<std::string> GetOutputVarNames();

  int GetVarGrid(std::string name);
  std::string GetVarType(std::string name);
  std::string GetVarUnits(std::string name);
  int GetVarItemsize(std::string name);
  int GetVarNbytes(std::string name);
  std::string GetVarLocation(std::string name);

  double GetCurrentTime();
  double GetStartTime();
  double GetEndTime();
  std::string GetTimeUnits();
  double GetTimeStep();

  void GetValue(std::string name, void* dest);
  // The model's own array for the stores and the land-surface arrays; null
  // for a variable held as a column of a wider table (the river fluxes) or
  // supplied per element (the forcing), which GetValue copies out.
  void* GetValuePtr(std::string name);
  void GetValueAtIndices(std::string name, void* dest, int* inds, int count);
  // Setting a store restarts the integrator from the new state at the
  // current time. Setting a forcing variable replaces the forcing file's
  // series of every element by the values given, used as they stand (the
  // calibration multipliers apply to the file's series only) and held until
  // they are set again.
  void SetValue(std::string name, void* src);
  void SetValueAtIndices(std::string name, int* inds, int count, void* src);

  int GetGridRank(const int grid);
  // The number of nodes of the grid, as BMI 2.0 defines it; faces and edges
  // are counted by GetGridFaceCount and GetGridEdgeCount.
  int GetGridSize(const int grid);
  std::string GetGridType(const int grid);
  void GetGridShape(const int grid, int* shape);
  void GetGridSpacing(const int grid, double* spacing);
  void GetGridOrigin(const int grid, double* origin);
  void GetGridX(const int grid, double* x);
  void GetGridY(const int grid, double* y);
  void GetGridZ(const int grid, double* z);
  int GetGridNodeCount(const int grid);
  int GetGridEdgeCount(const int grid);
  int GetGridFaceCount(const int grid);
  void GetGridEdgeNodes(const int grid, int* edge_nodes);
  void GetGridFaceEdges(const int grid, int* face_edges);
  void GetGridFaceNodes(const int grid, int* face_nodes);
  void GetGridNodesPerFace(const int grid, int* nodes_per_face);
  // The river network (grid 1) has nodes of its own, its segments' end
  // points: the mesh node (0-based) of each.
  std::vector<int> GetRiverNodeMeshNodes();

  // The run behind the interface, for tools and tests (null before
  // Initialize and after Finalize).
  ZelmRun* run() { return run_.get(); }

  // The memory GetValuePtr hands out stays the model's until Finalize, which
  // gives it to this keeper (the model closes on a copy of it). Whoever
  // holds a view beyond Finalize holds the keeper too: the view then reads
  // the final state and writes into memory the model no longer uses,
  // instead of into freed memory.
  struct ViewMemory {
    std::vector<VectorPtr> vectors;
    std::vector<std::vector<realtype>> arrays;
  };
  std::shared_ptr<ViewMemory> view_memory() const { return view_memory_; }

  struct Var;  // one variable of the interface (bmi.cpp)

 private:
  const Var& Find(const std::string& name) const;
  ZelmRun& Open();
  int Count(const Var& v);
  void Read(const Var& v, double* dest, const int* inds, int count);
  void Write(const Var& v, const double* src, const int* inds, int count);
  void CheckGrid(int grid);
  // Snow written through the view of the snowpack, into the snow stores.
  void TakeSnowWrittenThroughView(ZelmRun& run);
  const nodes& GridNode(int grid, int k) const;

  FILE* out_;
  FILE* in_;
  std::unique_ptr<ZelmRun> run_;
  // Where the views of this run go at Finalize, and the arrays handed out.
  std::shared_ptr<ViewMemory> view_memory_;
  bool state_viewed_ = false;
  std::vector<std::vector<realtype> model_data_structure::*> arrays_viewed_;
  // Mesh edges: node pairs (0-based) and the three edges of each face.
  std::vector<int> edge_nodes_, face_edges_;
  // River network: its nodes' mesh nodes, and its edges' nodes (into them).
  std::vector<int> river_nodes_, river_edge_nodes_;
};

}  // namespace zelm
