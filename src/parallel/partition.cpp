// Partition of the mesh and the records of its parts.
#include "parallel/partition.hpp"

#include <metis.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

// Counts the flags rather than comparing owners, so it works equally on a planned part and on an
// unpacked one. PlanPart stores each flag from a comparison, so it is 0 or 1.
int MeshPart::OwnedElements() const {
  return static_cast<int>(
      std::count(element_owned.begin(), element_owned.end(), 1));
}
int MeshPart::OwnedSegments() const {
  return static_cast<int>(
      std::count(segment_owned.begin(), segment_owned.end(), 1));
}

namespace {

// Binary search, so `held` must be in increasing order, as PlanPart builds it. With held {2, 5,
// 9}, g = 5 gives 1; g = 6 stops at 9, which differs, and gives -1; g = 12 reaches the end and
// gives -1.
int Held(const std::vector<int>& held, int g) {
  const auto at = std::lower_bound(held.begin(), held.end(), g);
  return at != held.end() && *at == g ? static_cast<int>(at - held.begin())
                                      : -1;
}

}  // namespace

// Takes a 0-based number and needs only the held list, so it still answers after UnpackPart has
// emptied element_at.
int MeshPart::HeldElement(int g) const { return Held(elements, g); }
int MeshPart::HeldSegment(int g) const { return Held(segments, g); }

std::vector<int> PartitionElements(const model_data_structure& m, int parts) {
  const int N = m.NumEle;
  if (parts < 1) throw std::invalid_argument("at least one part is needed");
  std::vector<int> owner(N, 0);
  // A single part needs no graph, so it returns before METIS and before the size check; an empty
  // mesh then gives an empty list.
  if (parts == 1) return owner;
  if (N < parts) {
    throw std::invalid_argument("a mesh of " + std::to_string(N) +
                                " elements cannot be split into " +
                                std::to_string(parts) + " parts");
  }
  // The adjacency graph in compressed rows, with the cost of every element.
  std::vector<idx_t> xadj(N + 1, 0), adjncy, vwgt(N, 1);
  // Neighbours of element i end up in adjncy from xadj[i] up to xadj[i + 1]. Neighbour numbers are
  // 1-based and METIS wants 0-based: nabr {2, 0, 4} of the first element adds 1 and 3 and sets
  // xadj[1] to 2. Zeros (no neighbour) and links to itself are dropped.
  for (int i = 0; i < N; ++i) {
    for (const int n : m.Ele[i].nabr) {
      if (n >= 1 && n <= N && n - 1 != i) adjncy.push_back(n - 1);
    }
    xadj[i + 1] = static_cast<idx_t>(adjncy.size());
  }
  // The extra cost goes to the bank SegmentOwners will choose, left before right, so a part is
  // charged for the segments it will own. An element carrying two segments weighs 3.
  for (const river_segment& r : m.Riv) {
    const int bank = r.LeftEle >= 1 ? r.LeftEle : r.RightEle;
    if (bank >= 1 && bank <= N) ++vwgt[bank - 1];
  }
  idx_t nvtxs = N, ncon = 1, nparts = parts, objval = 0;
  std::vector<idx_t> part(N, 0);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  // A fixed seed keeps the partition repeatable for the same mesh and number of parts.
  options[METIS_OPTION_SEED] = 1;
  options[METIS_OPTION_CONTIG] = 1;
  int status = METIS_PartGraphKway(
      &nvtxs, &ncon, xadj.data(), adjncy.data(), vwgt.data(), nullptr, nullptr,
      &nparts, nullptr, nullptr, options, &objval, part.data());
  if (status != METIS_OK) {
    // A mesh in several pieces cannot be cut into contiguous parts.
    options[METIS_OPTION_CONTIG] = 0;
    status = METIS_PartGraphKway(
        &nvtxs, &ncon, xadj.data(), adjncy.data(), vwgt.data(), nullptr,
        nullptr, &nparts, nullptr, nullptr, options, &objval, part.data());
  }
  if (status != METIS_OK) {
    throw std::invalid_argument("the mesh could not be partitioned");
  }
  // A successful status does not by itself mean every part received an element, so the parts are
  // counted before the owners are returned.
  std::vector<int> count(parts, 0);
  for (int i = 0; i < N; ++i) {
    owner[i] = static_cast<int>(part[i]);
    ++count[owner[i]];
  }
  for (int p = 0; p < parts; ++p) {
    if (count[p] == 0) {
      throw std::invalid_argument("the mesh of " + std::to_string(N) +
                                  " elements left part " + std::to_string(p) +
                                  " empty: use fewer processes");
    }
  }
  return owner;
}

std::vector<int> SegmentOwners(const model_data_structure& m,
                               const std::vector<int>& element_owner) {
  std::vector<int> owner(m.NumRiv, 0);
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    const int bank = r.LeftEle >= 1 ? r.LeftEle : r.RightEle;
    // A segment without either bank goes to part 0, so every segment has exactly one owner.
    owner[k] = bank >= 1 ? element_owner[bank - 1] : 0;
  }
  return owner;
}

MeshPart PlanPart(const model_data_structure& m,
                  const std::vector<int>& element_owner,
                  const std::vector<int>& segment_owner, int part) {
  const int N = m.NumEle, R = m.NumRiv;
  std::vector<char> ele(N, 0), seg(R, 0);
  // Takes the 1-based numbers found in the mesh tables and ignores 0 and anything else outside the
  // mesh, so callers can pass missing neighbours and banks unchecked.
  auto hold_element = [&](int n) {
    if (n >= 1 && n <= N) ele[n - 1] = 1;
  };
  // Own elements, then two rings of neighbours; `near` marks the own
  // elements and the first ring, whose water-surface planes the own fluxes
  // read.
  for (int i = 0; i < N; ++i) ele[i] = element_owner[i] == part;
  std::vector<char> near = ele;
  for (int ring = 0; ring < 2; ++ring) {
    // The snapshot limits each pass to one ring. In a chain 1-2-3-4-5 with only 1 owned, the
    // passes add 2 and then 3; testing `ele` itself would let the first pass run on to 5 and make
    // the halo depend on the numbering.
    const std::vector<char> before = ele;
    for (int i = 0; i < N; ++i) {
      if (!before[i]) continue;
      for (const int n : m.Ele[i].nabr) hold_element(n);
    }
    if (ring == 0) near = ele;
  }
  // Own segments, those banking an own element or one of the first ring (a
  // plane along a river reads its stage), and those flowing into or out of
  // own segments.
  auto is_near = [&](int n) { return n >= 1 && n <= N && near[n - 1]; };
  for (int k = 0; k < R; ++k) {
    const river_segment& r = m.Riv[k];
    if (segment_owner[k] == part || is_near(r.LeftEle) || is_near(r.RightEle)) {
      seg[k] = 1;
    }
  }
  // Both tests look at ownership and not at `seg`, so marks made in this loop do not spread: only
  // segments directly upstream of an own one are added.
  for (int k = 0; k < R; ++k) {
    const int d = m.Riv[k].down;
    if (d < 1 || d > R) continue;
    if (segment_owner[d - 1] == part) seg[k] = 1;  // flows into an own one
    if (segment_owner[k] == part) seg[d - 1] = 1;  // its downstream one
  }
  // Every held segment keeps the segments downstream of it, so that no
  // channel of the part ends without its outlet.
  for (int k = 0; k < R; ++k) {
    if (!seg[k]) continue;
    int d = m.Riv[k].down;
    // `guard` stops the walk after R steps, so a loop in the downstream links cannot hang it.
    for (int guard = 0; d >= 1 && d <= R && guard < R; ++guard) {
      seg[d - 1] = 1;
      d = m.Riv[d - 1].down;
    }
  }
  // Banks come last because the steps above still add segments. The elements added here get no
  // rings of their own, so some of their neighbours may stay outside the part; ExtractPart turns
  // those into 0.
  for (int k = 0; k < R; ++k) {
    if (!seg[k]) continue;
    hold_element(m.Riv[k].LeftEle);
    hold_element(m.Riv[k].RightEle);
  }

  MeshPart p;
  p.part = part;
  p.element_at.assign(N, -1);
  p.segment_at.assign(R, -1);
  // Going through the whole model in increasing order leaves the lists sorted, as Held needs, and
  // makes the two mappings inverse: holding elements 4 and 7 gives elements {4, 7}, element_at[4]
  // = 0 and element_at[7] = 1.
  for (int i = 0; i < N; ++i) {
    if (!ele[i]) continue;
    p.element_at[i] = static_cast<int>(p.elements.size());
    p.elements.push_back(i);
    p.element_owned.push_back(element_owner[i] == part);
    p.element_owner.push_back(element_owner[i]);
  }
  for (int k = 0; k < R; ++k) {
    if (!seg[k]) continue;
    p.segment_at[k] = static_cast<int>(p.segments.size());
    p.segments.push_back(k);
    p.segment_owned.push_back(segment_owner[k] == part);
    p.segment_owner.push_back(segment_owner[k]);
  }
  return p;
}

namespace {

// The mesh tables of a record moved aside while the rest of it is copied,
// and put back however the copy ends.
class MeshAside {
 public:
  explicit MeshAside(model_data_structure& m)
      : m_(m),
        ele_(std::move(m.Ele)),
        node_(std::move(m.Node)),
        ic_(std::move(m.Ele_IC)),
        riv_(std::move(m.Riv)) {
    // A moved-from vector is valid but its content is unspecified; clearing makes sure the copy of
    // the record finds empty tables.
    m.Ele.clear();
    m.Node.clear();
    m.Ele_IC.clear();
    m.Riv.clear();
  }
  // A copy would put tables back into the same record a second time, overwriting the first
  // restoration.
  MeshAside(const MeshAside&) = delete;
  MeshAside& operator=(const MeshAside&) = delete;
  // Runs on an exception too, so a failed allocation in ExtractPart still leaves the record with
  // its mesh. The record must outlive this object.
  ~MeshAside() {
    m_.Ele = std::move(ele_);
    m_.Node = std::move(node_);
    m_.Ele_IC = std::move(ic_);
    m_.Riv = std::move(riv_);
  }
  const std::vector<element>& Ele() const { return ele_; }
  const std::vector<nodes>& Node() const { return node_; }
  const std::vector<element_IC>& EleIC() const { return ic_; }
  const std::vector<river_segment>& Riv() const { return riv_; }

 private:
  model_data_structure& m_;
  std::vector<element> ele_;
  std::vector<nodes> node_;
  std::vector<element_IC> ic_;
  std::vector<river_segment> riv_;
};

}  // namespace

// Needs a part straight from PlanPart, because renumbering reads element_at and segment_at, which
// UnpackPart empties. `sub` must be a different record, since the tables put back on return would
// overwrite the reduced ones.
void ExtractPart(model_data_structure& record, const MeshPart& part,
                 model_data_structure& sub) {
  // Everything but the mesh tables copied as it is; those are built for the
  // part alone, so that cutting a part never copies the whole mesh.
  MeshAside mesh(record);
  sub = record;
  struct Whole {
    int NumEle, NumRiv;
    const std::vector<element>& Ele;
    const std::vector<nodes>& Node;
    const std::vector<element_IC>& Ele_IC;
    const std::vector<river_segment>& Riv;
  } whole{record.NumEle, record.NumRiv, mesh.Ele(),
          mesh.Node(),   mesh.EleIC(),  mesh.Riv()};
  const int NE = static_cast<int>(part.elements.size());
  const int NR = static_cast<int>(part.segments.size());
  // Turns a 1-based number of the whole model into a 1-based number of the part. Held position 3
  // becomes 4, and -1 for an element not held becomes 0, the mark for no neighbour or no bank.
  auto element_ref = [&](int n) {
    return n >= 1 && n <= whole.NumEle ? part.element_at[n - 1] + 1 : 0;
  };
  sub.Ele.clear();
  // Reserves for the bed records as well, so the later resize to NE + NR does not reallocate.
  sub.Ele.reserve(static_cast<std::size_t>(NE) + NR);
  for (const int g : part.elements) {
    element e = whole.Ele[g];
    e.index = static_cast<int>(sub.Ele.size()) + 1;
    for (int& n : e.nabr) n = element_ref(n);
    sub.Ele.push_back(e);
  }
  // The initial conditions are reduced only when there is one row per element; a table of another
  // size is not indexed by element and is kept whole.
  if (whole.Ele_IC.size() == static_cast<std::size_t>(whole.NumEle)) {
    sub.Ele_IC.clear();
    for (const int g : part.elements) sub.Ele_IC.push_back(whole.Ele_IC[g]);
  } else {
    sub.Ele_IC = whole.Ele_IC;
  }
  sub.Riv.clear();
  sub.Riv.reserve(NR);
  for (const int g : part.segments) {
    river_segment r = whole.Riv[g];
    r.index = static_cast<int>(sub.Riv.size()) + 1;
    r.LeftEle = element_ref(r.LeftEle);
    r.RightEle = element_ref(r.RightEle);
    // Outlets keep their `down` value. For the others PlanPart has already held the downstream
    // segment, so the lookup does not meet -1 and no channel is cut.
    if (!IsOutlet(r) && r.down <= whole.NumRiv) {
      r.down = part.segment_at[r.down - 1] + 1;
    }
    sub.Riv.push_back(r);
  }
  // The nodes of the held elements and segments alone, in their order in
  // the whole mesh.
  std::vector<int> node_at(whole.Node.size(), 0);
  auto mark = [&](int n) {
    if (n >= 1 && n <= static_cast<int>(node_at.size())) node_at[n - 1] = 1;
  };
  for (const element& e : sub.Ele) {
    for (const int n : e.node) mark(n);
  }
  for (const river_segment& r : sub.Riv) {
    mark(r.FromNode);
    mark(r.ToNode);
  }
  sub.Node.clear();
  // node_at changes meaning here, from a mark to the node's new 1-based number. The size is read
  // after the push, so marks 1, 0, 1 become 1, 0, 2.
  for (std::size_t k = 0; k < node_at.size(); ++k) {
    if (!node_at[k]) continue;
    sub.Node.push_back(whole.Node[k]);
    node_at[k] = static_cast<int>(sub.Node.size());
  }
  // A reference within the node table was marked above, so it gets a number of at least 1; one
  // outside the table is left as it was.
  auto node_ref = [&](int& n) {
    if (n >= 1 && n <= static_cast<int>(node_at.size())) n = node_at[n - 1];
  };
  for (element& e : sub.Ele) {
    for (int& n : e.node) node_ref(n);
  }
  for (river_segment& r : sub.Riv) {
    node_ref(r.FromNode);
    node_ref(r.ToNode);
  }
  // Room for the bed records of the held segments, filled at
  // initialization as the reader leaves it for the whole model (without
  // it initialization wrote them past the table's end).
  sub.Ele.resize(static_cast<std::size_t>(NE) + NR);
  // From here sub.Ele is longer than NumEle by the bed records, so loops over elements must stop
  // at NumEle and not at the table's size.
  sub.NumEle = NE;
  sub.NumRiv = NR;
  sub.NumNode = static_cast<int>(sub.Node.size());
  sub.NumEleIC = static_cast<int>(sub.Ele_IC.size());
}

namespace {

// Bytes written and read field by field in one order, the same visit for
// both directions, so that what is packed and what is unpacked cannot drift
// apart.
class Packer {
 public:
  // Copies the value's memory image, so both processes must share type sizes, layout and byte
  // order.
  template <class T>
  void Field(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const char* b = reinterpret_cast<const char*>(&v);
    bytes.insert(bytes.end(), b, b + sizeof(T));
  }
  // The count goes first so the reader can size its vector. Three 4-byte ints with an 8-byte count
  // take 20 bytes. Elements that are not trivially copyable are written one by one through their
  // own overload.
  template <class T>
  void Field(const std::vector<T>& v) {
    Field(v.size());
    if constexpr (std::is_trivially_copyable_v<T>) {
      const char* b = reinterpret_cast<const char*>(v.data());
      bytes.insert(bytes.end(), b, b + v.size() * sizeof(T));
    } else {
      for (const T& x : v) Field(x);
    }
  }
  void Field(const TSD& s) {
    Field(s.name);
    Field(s.index);
    Field(s.length);
    Field(s.iCounter);
    Field(s.TS);
  }
  std::vector<char> bytes;
};

class Unpacker {
 public:
  // Keeps a reference to the buffer, which must outlive the unpacker.
  explicit Unpacker(const std::vector<char>& b) : bytes(b) {}
  template <class T>
  void Field(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    Take(&v, sizeof(T));
  }
  template <class T>
  void Field(std::vector<T>& v) {
    std::size_t n = 0;
    Field(n);
    if constexpr (std::is_trivially_copyable_v<T>) {
      // Checks the count before allocating, and divides rather than multiplies so that a huge
      // count cannot overflow. With 20 bytes left and 8-byte elements, up to 2 pass and 3 throws.
      if (n > (bytes.size() - at) / sizeof(T)) Short();
      v.resize(n);
      Take(v.data(), n * sizeof(T));
    } else {
      // Each such element takes at least one byte, so a count above the bytes left cannot be
      // right.
      if (n > bytes.size() - at) Short();
      v.resize(n);
      for (T& x : v) Field(x);
    }
  }
  void Field(TSD& s) {
    Field(s.name);
    Field(s.index);
    Field(s.length);
    Field(s.iCounter);
    Field(s.TS);
  }
  // Bytes left over mean the two sides disagree on the fields, so they are refused just like
  // missing ones.
  void End() const {
    if (at != bytes.size()) Short();
  }

 private:
  [[noreturn]] static void Short() {
    throw std::invalid_argument("the record of a part arrived incomplete");
  }
  // `at` never passes the buffer's size, so the subtraction cannot wrap. The test for zero avoids
  // handing memcpy the possibly null pointer of an empty vector.
  void Take(void* to, std::size_t n) {
    if (n > bytes.size() - at) Short();
    if (n > 0) std::memcpy(to, bytes.data() + at, n);
    at += n;
  }
  const std::vector<char>& bytes;
  std::size_t at = 0;
};

// What the reader leaves in a record, and the driver's settings of it.
template <class A, class M>
void VisitRecord(A& a, M& m) {
  // The order of visits is the byte format. A field added to the record must be visited here too,
  // or the receiving process silently keeps its own value. `m` is const when packing and writable
  // when unpacking, and one list serves both.
  for (auto* v :
       {&m.UnsatMode,   &m.SurfMode,   &m.RivMode,     &m.NumEle,
        &m.NumNode,     &m.NumRiv,     &m.NumPrep,     &m.NumTemp,
        &m.NumHumidity, &m.NumWindVel, &m.NumRn,       &m.NumG,
        &m.NumP,        &m.NumSource,  &m.NumSoil,     &m.NumGeol,
        &m.NumRes,      &m.NumLC,      &m.NumMeltF,    &m.Num1BC,
        &m.Num2BC,      &m.NumEleIC,   &m.NumRivShape, &m.NumRivMaterial,
        &m.NumRivIC,    &m.NumRivBC}) {
    a.Field(*v);
  }
  // Travels at its full length, spare bed records included, so the receiving process has the same
  // room for them.
  a.Field(m.Ele);
  a.Field(m.Node);
  a.Field(m.Ele_IC);
  a.Field(m.Soil);
  a.Field(m.Geol);
  a.Field(m.LandC);
  a.Field(m.Riv);
  a.Field(m.Riv_Shape);
  a.Field(m.Riv_Mat);
  a.Field(m.Riv_IC);
  a.Field(m.ISFactor);
  a.Field(m.windH);
  for (auto* t : {&m.TSD_LAI, &m.TSD_RL, &m.TSD_MeltF, &m.TSD_EleBC, &m.TSD_Riv,
                  &m.TSD_Prep, &m.TSD_Temp, &m.TSD_Humidity, &m.TSD_WindVel,
                  &m.TSD_Rn, &m.TSD_G, &m.TSD_Pressure, &m.TSD_Source}) {
    a.Field(*t);
  }
  a.Field(m.pcCal);
  a.Field(m.UnlimitedExchanges);
  a.Field(m.laws);
}

// Leaves out element_at and segment_at, whose size follows the whole model and not the part.
template <class A, class P>
void VisitPlan(A& a, P& p) {
  a.Field(p.part);
  a.Field(p.elements);
  a.Field(p.segments);
  a.Field(p.element_owned);
  a.Field(p.segment_owned);
  a.Field(p.element_owner);
  a.Field(p.segment_owner);
}

template <class A, class C>
void VisitControl(A& a, C& c) {
  for (auto* v :
       {&c.Verbose,   &c.Debug,  &c.Solver,   &c.NumSteps, &c.gwD,
        &c.surfD,     &c.snowD,  &c.rivStg,   &c.Rech,     &c.IsD,
        &c.usD,       &c.gwDInt, &c.surfDInt, &c.snowDInt, &c.rivStgInt,
        &c.RechInt,   &c.IsDInt, &c.usDInt,   &c.etInt,    &c.rivFlxInt,
        &c.init_type, &c.GSType, &c.MaxK,     &c.outtype}) {
    a.Field(*v);
  }
  a.Field(c.et);
  a.Field(c.rivFlx);
  for (auto* v : {&c.abstol, &c.reltol, &c.InitStep, &c.MaxStep, &c.ETStep,
                  &c.delt, &c.StartTime, &c.EndTime, &c.a, &c.b}) {
    a.Field(*v);
  }
  a.Field(c.Tout);
  a.Field(c.Cal);
}

}  // namespace

std::vector<char> PackPart(const model_data_structure& sub,
                           const MeshPart& part) {
  Packer a;
  VisitPlan(a, part);
  VisitRecord(a, sub);
  // The explicit move is needed because `bytes` is a member, which a plain return would copy.
  return std::move(a.bytes);
}

// Reads the plan and then the record, in PackPart's order. Both are filled in place, so after an
// exception they may be partly overwritten and should be discarded.
void UnpackPart(const std::vector<char>& bytes, model_data_structure& sub,
                MeshPart& part) {
  Unpacker a(bytes);
  VisitPlan(a, part);
  VisitRecord(a, sub);
  a.End();
  // Drops positions left from an earlier use of `part`, which would not match the lists just read;
  // HeldElement and HeldSegment replace them.
  part.element_at.clear();
  part.segment_at.clear();
}

std::vector<char> PackControl(const Control_Data& cs) {
  Packer a;
  VisitControl(a, cs);
  return std::move(a.bytes);
}

// Fields that VisitControl does not visit keep whatever `cs` held before.
void UnpackControl(const std::vector<char>& bytes, Control_Data& cs) {
  Unpacker a(bytes);
  VisitControl(a, cs);
  a.End();
}

// `sub` must already have its interception and snow stores sized for its elements, and y_sub needs
// room for 3n + 2r values, because nothing is allocated here.
void CopyPartState(const model_data_structure& whole, const realtype* y_whole,
                   const MeshPart& part, model_data_structure& sub,
                   realtype* y_sub) {
  const int N = whole.NumEle, R = whole.NumRiv;
  const int n = sub.NumEle, r = sub.NumRiv;
  for (int k = 0; k < n; ++k) {
    const int g = part.elements[k];
    // The state holds three blocks of elements, each as long as its own record's element count.
    // With N = 10 and n = 4, element g = 7 held at k = 2 has its v = 1 value copied from
    // y_whole[17] to y_sub[6].
    for (int v = 0; v < 3; ++v) y_sub[v * n + k] = y_whole[v * N + g];
    sub.EleIS[k] = whole.EleIS[g];
    sub.EleSnow[k] = whole.EleSnow[g];
    sub.EleSnowGrnd[k] = whole.EleSnowGrnd[g];
    sub.EleSnowCanopy[k] = whole.EleSnowCanopy[g];
  }
  for (int k = 0; k < r; ++k) {
    const int g = part.segments[k];
    for (int v = 0; v < 2; ++v) {
      // Two blocks of segments follow the element blocks. With N = 10, R = 5, n = 4 and r = 2,
      // segment g = 3 at k = 1 has its v = 1 value copied from 30 + 5 + 3 = 38 to 12 + 2 + 1 = 15.
      y_sub[3 * n + v * r + k] = y_whole[3 * N + v * R + g];
    }
  }
}
