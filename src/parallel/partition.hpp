// Splitting a watershed into parts for a run over several processes: the
// elements partitioned on their adjacency graph, each river segment kept
// with one of its banks, and the record of one part with the neighbouring
// elements and segments its own stores depend on (its halo), renumbered, so
// that the right-hand side of the whole model evaluated part by part gives
// each part's own derivatives exactly as the whole model does.
#pragma once

#include <vector>

#include "model/model.hpp"

// Owner (0 .. parts-1) of every element: the mesh's adjacency graph cut
// into `parts` connected pieces of about equal cost (one for an element, one
// more for each river segment it carries) with few cut edges. Deterministic
// for a mesh and a number of parts. Every part owns at least one element, or
// std::invalid_argument says the mesh is too small.
std::vector<int> PartitionElements(const model_data_structure& m, int parts);

// Owner of every river segment: the owner of its left bank, or of its right
// bank when it has no left one.
std::vector<int> SegmentOwners(const model_data_structure& m,
                               const std::vector<int>& element_owner);

// The elements and segments one part holds, as 0-based numbers of the whole
// model in increasing order: its own, and the halo whose stores its own
// derivatives read.
struct MeshPart {
  int part = 0;
  std::vector<int> elements, segments;             // held, increasing
  std::vector<char> element_owned, segment_owned;  // per held entry
  // Owner of every held element and segment (the halo's tell its process
  // where to ask for their stores).
  std::vector<int> element_owner, segment_owner;
  // Held position of every element and segment of the whole model, or -1
  // (sized by the whole model: only where the part is planned, not in a
  // part handed to another process).
  std::vector<int> element_at, segment_at;
  int OwnedElements() const;
  int OwnedSegments() const;
  // Held position of element or segment g of the whole model, or -1, from
  // the held lists alone.
  int HeldElement(int g) const;
  int HeldSegment(int g) const;
};

// What part `part` holds. The halo: the neighbours of its elements and
// their neighbours (the water-surface plane of a neighbour reads the next
// ring), every segment that banks one of its elements or of their
// neighbours (a plane along a river reads its stage), flows into or out of
// one of its segments, and every segment downstream of a held one (a held
// segment keeps its downstream neighbour), with both banks of every held
// segment.
MeshPart PlanPart(const model_data_structure& m,
                  const std::vector<int>& element_owner,
                  const std::vector<int>& segment_owner, int part);

// The record of a part as the reader leaves it (no initialization yet):
// `whole` with its elements and segments reduced to those the part holds,
// renumbered, and references to what it does not hold removed (a neighbour
// outside the part becomes a no-flow edge, a bank outside the part a
// missing bank), with the nodes of its elements and segments alone. The
// whole record's mesh tables are set aside while the rest is copied, and
// are as they were when it returns.
void ExtractPart(model_data_structure& whole, const MeshPart& part,
                 model_data_structure& sub);

// The state of the stores a part holds, taken from the whole model's: the
// solver's state (y_whole into y_sub, both in the layout of their records)
// and the snow and interception stores of the land-surface step.
void CopyPartState(const model_data_structure& whole, const realtype* y_whole,
                   const MeshPart& part, model_data_structure& sub,
                   realtype* y_sub);

// A part as bytes, for the process that integrates it: the first process
// reads the project and hands every other process its part's record as the
// reader leaves it (mesh, attributes, classes, river network and forcing
// series), the plan of what it holds, and the run control every process
// shares, so that no other process reads or holds the whole watershed.
// Unpacking takes exactly what packing gave, or std::invalid_argument.
std::vector<char> PackPart(const model_data_structure& sub,
                           const MeshPart& part);
void UnpackPart(const std::vector<char>& bytes, model_data_structure& sub,
                MeshPart& part);
std::vector<char> PackControl(const Control_Data& cs);
void UnpackControl(const std::vector<char>& bytes, Control_Data& cs);
