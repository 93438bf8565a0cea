// The solver's state vector shared out over threads: a serial vector (its
// data one contiguous array, read by the model as any serial vector) whose
// operations run in fixed blocks of entries, the blocks shared out over the
// threads. Entry-wise operations give exactly the serial vector's values.
// Sums (dot products, norms) add the blocks' partial sums in block order, so
// they are the same for every thread count; on a vector of more than one
// block their last bits may differ from the serial vector's single running
// sum. A vector of one block gives exactly the serial vector's values.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>

// Entries per block: a fixed number, never derived from the thread count.
inline constexpr sunindextype kVectorBlock = 4096;

// A new vector of the given length whose operations use up to `threads`
// threads, in blocks of `block` entries; its clones share them. Released by
// N_VDestroy. nullptr when out of memory.
N_Vector NewBlockedVector(sunindextype length, int threads, SUNContext ctx,
                          sunindextype block = kVectorBlock);

// Shares the operations of v and of every vector cloned from the same
// original over up to `threads` threads from now on (v a blocked vector).
void SetBlockedVectorThreads(N_Vector v, int threads);

// Whether v is a vector made by NewBlockedVector (or cloned from one).
bool IsBlockedVector(N_Vector v);
