// Partition of the mesh and the records of its parts.
#include "parallel/partition.hpp"

#include <metis.h>

#include <algorithm>
#include <stdexcept>
#include <string>

int MeshPart::OwnedElements() const {
  return static_cast<int>(
      std::count(element_owned.begin(), element_owned.end(), 1));
}
int MeshPart::OwnedSegments() const {
  return static_cast<int>(
      std::count(segment_owned.begin(), segment_owned.end(), 1));
}

std::vector<int> PartitionElements(const model_data_structure& m, int parts) {
  const int N = m.NumEle;
  if (parts < 1) throw std::invalid_argument("at least one part is needed");
  std::vector<int> owner(N, 0);
  if (parts == 1) return owner;
  if (N < parts) {
    throw std::invalid_argument("a mesh of " + std::to_string(N) +
                                " elements cannot be split into " +
                                std::to_string(parts) + " parts");
  }
  // The adjacency graph in compressed rows, with the cost of every element.
  std::vector<idx_t> xadj(N + 1, 0), adjncy, vwgt(N, 1);
  for (int i = 0; i < N; ++i) {
    for (const int n : m.Ele[i].nabr) {
      if (n >= 1 && n <= N && n - 1 != i) adjncy.push_back(n - 1);
    }
    xadj[i + 1] = static_cast<idx_t>(adjncy.size());
  }
  for (const river_segment& r : m.Riv) {
    const int bank = r.LeftEle >= 1 ? r.LeftEle : r.RightEle;
    if (bank >= 1 && bank <= N) ++vwgt[bank - 1];
  }
  idx_t nvtxs = N, ncon = 1, nparts = parts, objval = 0;
  std::vector<idx_t> part(N, 0);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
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
    owner[k] = bank >= 1 ? element_owner[bank - 1] : 0;
  }
  return owner;
}

MeshPart PlanPart(const model_data_structure& m,
                  const std::vector<int>& element_owner,
                  const std::vector<int>& segment_owner, int part) {
  const int N = m.NumEle, R = m.NumRiv;
  std::vector<char> ele(N, 0), seg(R, 0);
  auto hold_element = [&](int n) {
    if (n >= 1 && n <= N) ele[n - 1] = 1;
  };
  // Own elements, then two rings of neighbours; `near` marks the own
  // elements and the first ring, whose water-surface planes the own fluxes
  // read.
  for (int i = 0; i < N; ++i) ele[i] = element_owner[i] == part;
  std::vector<char> near = ele;
  for (int ring = 0; ring < 2; ++ring) {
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
    for (int guard = 0; d >= 1 && d <= R && guard < R; ++guard) {
      seg[d - 1] = 1;
      d = m.Riv[d - 1].down;
    }
  }
  for (int k = 0; k < R; ++k) {
    if (!seg[k]) continue;
    hold_element(m.Riv[k].LeftEle);
    hold_element(m.Riv[k].RightEle);
  }

  MeshPart p;
  p.part = part;
  p.element_at.assign(N, -1);
  p.segment_at.assign(R, -1);
  for (int i = 0; i < N; ++i) {
    if (!ele[i]) continue;
    p.element_at[i] = static_cast<int>(p.elements.size());
    p.elements.push_back(i);
    p.element_owned.push_back(element_owner[i] == part);
  }
  for (int k = 0; k < R; ++k) {
    if (!seg[k]) continue;
    p.segment_at[k] = static_cast<int>(p.segments.size());
    p.segments.push_back(k);
    p.segment_owned.push_back(segment_owner[k] == part);
  }
  return p;
}

void ExtractPart(const model_data_structure& whole, const MeshPart& part,
                 model_data_structure& sub) {
  sub = whole;
  const int NE = static_cast<int>(part.elements.size());
  const int NR = static_cast<int>(part.segments.size());
  auto element_ref = [&](int n) {
    return n >= 1 && n <= whole.NumEle ? part.element_at[n - 1] + 1 : 0;
  };
  sub.Ele.clear();
  sub.Ele.reserve(NE);
  for (const int g : part.elements) {
    element e = whole.Ele[g];
    e.index = static_cast<int>(sub.Ele.size()) + 1;
    for (int& n : e.nabr) n = element_ref(n);
    sub.Ele.push_back(e);
  }
  if (whole.Ele_IC.size() == static_cast<std::size_t>(whole.NumEle)) {
    sub.Ele_IC.clear();
    for (const int g : part.elements) sub.Ele_IC.push_back(whole.Ele_IC[g]);
  }
  sub.Riv.clear();
  sub.Riv.reserve(NR);
  for (const int g : part.segments) {
    river_segment r = whole.Riv[g];
    r.index = static_cast<int>(sub.Riv.size()) + 1;
    r.LeftEle = element_ref(r.LeftEle);
    r.RightEle = element_ref(r.RightEle);
    if (r.down >= 1 && r.down <= whole.NumRiv) {
      r.down = part.segment_at[r.down - 1] + 1;
    }
    sub.Riv.push_back(r);
  }
  sub.NumEle = NE;
  sub.NumRiv = NR;
  sub.NumEleIC = static_cast<int>(sub.Ele_IC.size());
}

void CopyPartState(const model_data_structure& whole, const realtype* y_whole,
                   const MeshPart& part, model_data_structure& sub,
                   realtype* y_sub) {
  const int N = whole.NumEle, R = whole.NumRiv;
  const int n = sub.NumEle, r = sub.NumRiv;
  for (int k = 0; k < n; ++k) {
    const int g = part.elements[k];
    for (int v = 0; v < 3; ++v) y_sub[v * n + k] = y_whole[v * N + g];
    sub.EleIS[k] = whole.EleIS[g];
    sub.EleSnow[k] = whole.EleSnow[g];
    sub.EleSnowGrnd[k] = whole.EleSnowGrnd[g];
    sub.EleSnowCanopy[k] = whole.EleSnowCanopy[g];
  }
  for (int k = 0; k < r; ++k) {
    const int g = part.segments[k];
    for (int v = 0; v < 2; ++v) {
      y_sub[3 * n + v * r + k] = y_whole[3 * N + v * R + g];
    }
  }
}
