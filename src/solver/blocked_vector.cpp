// Operations of the blocked state vector. Each block is handed to the serial
// vector's own operation through a view (a serial vector record on the stack
// over the block's entries), or, for the operations taken most often, to a
// kernel of the same arithmetic, so an entry-wise operation computes every
// entry exactly as the serial vector does, and a sum over a block is the
// serial vector's running sum over those entries.
#include "solver/blocked_vector.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "solver/threads.hpp"

namespace {

// What the clones of one vector share: the thread count, the serial
// vector's operations (for the views) and the partial sums of a reduction.
struct Team {
  int threads = 1;
  sunindextype block = kVectorBlock;  // entries per block
  int refs = 0;
  N_Vector proto = nullptr;  // an empty serial vector: the views' operations
  std::vector<realtype> partial;
};

// The serial vector's content first, so that the serial operations read a
// blocked vector as their own.
struct BlockedContent {
  _N_VectorContent_Serial base;
  Team* team;
};

Team& TeamOf(N_Vector v) {
  return *static_cast<BlockedContent*>(v->content)->team;
}
sunindextype LengthOf(N_Vector v) { return NV_LENGTH_S(v); }
sunindextype BlocksOf(const Team& team, sunindextype n) {
  return (n + team.block - 1) / team.block;
}

// A serial vector over entries [lo, lo + n) of v.
class View {
 public:
  View(N_Vector v, sunindextype lo, sunindextype n, N_Vector_Ops ops) {
    content_.length = n;
    content_.own_data = SUNFALSE;
    content_.data = NV_DATA_S(v) + lo;
    vec_.content = &content_;
    vec_.ops = ops;
    vec_.sunctx = v->sunctx;
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  N_Vector get() { return &vec_; }

 private:
  _N_VectorContent_Serial content_;
  _generic_N_Vector vec_;
};

// Calls fn(block, first entry, entries) for every block of n entries, the
// blocks shared out over the team's threads.
template <class Fn>
void ForBlocks(const Team& team, sunindextype n, Fn fn) {
  const sunindextype nb = BlocksOf(team, n);
  // Two blocks per thread at least: a short vector is not worth a team.
  const int threads = TeamFor(team.threads, nb, 2);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (sunindextype b = 0; b < nb; ++b) {
    const sunindextype lo = b * team.block;
    fn(b, lo, std::min(team.block, n - lo));
  }
}

// Entry-wise operations: the whole vector at once where no thread would
// share the work, otherwise block by block; the entries are the same.
bool WholeAtOnce(const Team& team, sunindextype n) {
  return team.threads <= 1 || n <= team.block;
}

// The kernels of the operations the integrator and its Krylov method take
// most often, over entries [0, n) of raw arrays. Each computes every entry,
// and every running sum, with the same operations in the same order as the
// serial vector's (a test holds them to it bit for bit), in code built with
// the model's optimisation.

// z = a x + b y, with the serial vector's forms for the coefficients it
// treats apart (1 and -1, a = b, a = -b).
void LinearSumKernel(realtype a, const realtype* x, realtype b,
                     const realtype* y, realtype* z, sunindextype n) {
  if (a == 1 && b == 1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = x[i] + y[i];
  } else if (a == 1 && b == -1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = x[i] - y[i];
  } else if (a == -1 && b == 1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = y[i] - x[i];
  } else if (a == 1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = b * y[i] + x[i];
  } else if (b == 1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = a * x[i] + y[i];
  } else if (a == -1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = b * y[i] - x[i];
  } else if (b == -1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = a * x[i] - y[i];
  } else if (a == b) {
    for (sunindextype i = 0; i < n; ++i) z[i] = a * (x[i] + y[i]);
  } else if (a == -b) {
    for (sunindextype i = 0; i < n; ++i) z[i] = a * (x[i] - y[i]);
  } else {
    for (sunindextype i = 0; i < n; ++i) z[i] = a * x[i] + b * y[i];
  }
}

void ScaleKernel(realtype c, const realtype* x, realtype* z, sunindextype n) {
  if (c == 1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = x[i];
  } else if (c == -1) {
    for (sunindextype i = 0; i < n; ++i) z[i] = -x[i];
  } else {
    for (sunindextype i = 0; i < n; ++i) z[i] = c * x[i];
  }
}

void ProdKernel(const realtype* x, const realtype* y, realtype* z,
                sunindextype n) {
  for (sunindextype i = 0; i < n; ++i) z[i] = x[i] * y[i];
}

void DivKernel(const realtype* x, const realtype* y, realtype* z,
               sunindextype n) {
  for (sunindextype i = 0; i < n; ++i) z[i] = x[i] / y[i];
}

realtype DotKernel(const realtype* x, const realtype* y, sunindextype n) {
  realtype sum = 0;
  for (sunindextype i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

realtype WSqrSumKernel(const realtype* x, const realtype* w, sunindextype n) {
  realtype sum = 0;
  for (sunindextype i = 0; i < n; ++i) {
    const realtype p = x[i] * w[i];
    sum += p * p;
  }
  return sum;
}

void LinearSum(realtype a, N_Vector x, realtype b, N_Vector y, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  const realtype *px = NV_DATA_S(x), *py = NV_DATA_S(y);
  realtype* pz = NV_DATA_S(z);
  if (WholeAtOnce(t, n)) return LinearSumKernel(a, px, b, py, pz, n);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    LinearSumKernel(a, px + lo, b, py + lo, pz + lo, len);
  });
}

void Const(realtype c, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  if (WholeAtOnce(t, n)) return N_VConst_Serial(c, z);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    View vz(z, lo, len, t.proto->ops);
    N_VConst_Serial(c, vz.get());
  });
}

// x, y -> z
template <void (*Op)(N_Vector, N_Vector, N_Vector)>
void Binary(N_Vector x, N_Vector y, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  if (WholeAtOnce(t, n)) return Op(x, y, z);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    View vx(x, lo, len, t.proto->ops), vy(y, lo, len, t.proto->ops),
        vz(z, lo, len, t.proto->ops);
    Op(vx.get(), vy.get(), vz.get());
  });
}

// x, y -> z by a kernel over raw entries.
template <void (*Kernel)(const realtype*, const realtype*, realtype*,
                         sunindextype)>
void Binary(N_Vector x, N_Vector y, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  const realtype *px = NV_DATA_S(x), *py = NV_DATA_S(y);
  realtype* pz = NV_DATA_S(z);
  if (WholeAtOnce(t, n)) return Kernel(px, py, pz, n);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    Kernel(px + lo, py + lo, pz + lo, len);
  });
}

// x -> z
template <void (*Op)(N_Vector, N_Vector)>
void Unary(N_Vector x, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  if (WholeAtOnce(t, n)) return Op(x, z);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    View vx(x, lo, len, t.proto->ops), vz(z, lo, len, t.proto->ops);
    Op(vx.get(), vz.get());
  });
}

void Scale(realtype c, N_Vector x, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  const realtype* px = NV_DATA_S(x);
  realtype* pz = NV_DATA_S(z);
  if (WholeAtOnce(t, n)) return ScaleKernel(c, px, pz, n);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    ScaleKernel(c, px + lo, pz + lo, len);
  });
}

void AddConst(N_Vector x, realtype b, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  if (WholeAtOnce(t, n)) return N_VAddConst_Serial(x, b, z);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    View vx(x, lo, len, t.proto->ops), vz(z, lo, len, t.proto->ops);
    N_VAddConst_Serial(vx.get(), b, vz.get());
  });
}

void Compare(realtype c, N_Vector x, N_Vector z) {
  Team& t = TeamOf(z);
  const sunindextype n = LengthOf(z);
  if (WholeAtOnce(t, n)) return N_VCompare_Serial(c, x, z);
  ForBlocks(t, n, [&](sunindextype, sunindextype lo, sunindextype len) {
    View vx(x, lo, len, t.proto->ops), vz(z, lo, len, t.proto->ops);
    N_VCompare_Serial(c, vx.get(), vz.get());
  });
}

// Reductions. A vector of one block is reduced by the serial operation
// itself. Otherwise every block's partial value is taken on its own and the
// partials are combined in block order, whatever thread took them.
enum class Combine { kSum, kMax, kMin };

template <class BlockFn>
realtype Reduce(N_Vector v, Combine how, BlockFn fn) {
  Team& t = TeamOf(v);
  const sunindextype n = LengthOf(v);
  const sunindextype nb = BlocksOf(t, n);
  if (t.partial.size() < static_cast<std::size_t>(nb)) t.partial.resize(nb);
  realtype* partial = t.partial.data();
  ForBlocks(t, n, [&](sunindextype b, sunindextype lo, sunindextype len) {
    partial[b] = fn(lo, len);
  });
  realtype r = partial[0];
  for (sunindextype b = 1; b < nb; ++b) {
    switch (how) {
      case Combine::kSum:
        r += partial[b];
        break;
      case Combine::kMax:
        r = std::max(r, partial[b]);
        break;
      case Combine::kMin:
        r = std::min(r, partial[b]);
        break;
    }
  }
  return r;
}

realtype DotProd(N_Vector x, N_Vector y) {
  const realtype *px = NV_DATA_S(x), *py = NV_DATA_S(y);
  if (LengthOf(x) <= TeamOf(x).block) return DotKernel(px, py, LengthOf(x));
  return Reduce(x, Combine::kSum, [&](sunindextype lo, sunindextype len) {
    return DotKernel(px + lo, py + lo, len);
  });
}

realtype WSqrSum(N_Vector x, N_Vector w) {
  const realtype *px = NV_DATA_S(x), *pw = NV_DATA_S(w);
  if (LengthOf(x) <= TeamOf(x).block) {
    return WSqrSumKernel(px, pw, LengthOf(x));
  }
  return Reduce(x, Combine::kSum, [&](sunindextype lo, sunindextype len) {
    return WSqrSumKernel(px + lo, pw + lo, len);
  });
}

realtype WSqrSumMask(N_Vector x, N_Vector w, N_Vector id) {
  Team& t = TeamOf(x);
  if (LengthOf(x) <= TeamOf(x).block)
    return N_VWSqrSumMaskLocal_Serial(x, w, id);
  return Reduce(x, Combine::kSum, [&](sunindextype lo, sunindextype len) {
    View vx(x, lo, len, t.proto->ops), vw(w, lo, len, t.proto->ops),
        vid(id, lo, len, t.proto->ops);
    return N_VWSqrSumMaskLocal_Serial(vx.get(), vw.get(), vid.get());
  });
}

// The root of a sum of squares, 0 for a sum that is not positive.
realtype Root(realtype s) { return s > 0 ? std::sqrt(s) : 0; }

realtype WrmsNorm(N_Vector x, N_Vector w) {
  const realtype s = WSqrSum(x, w) / LengthOf(x);
  // One block: the serial vector's root, which keeps a NaN.
  if (LengthOf(x) <= TeamOf(x).block) return s <= 0 ? 0 : std::sqrt(s);
  return Root(s);
}

realtype WrmsNormMask(N_Vector x, N_Vector w, N_Vector id) {
  if (LengthOf(x) <= TeamOf(x).block) return N_VWrmsNormMask_Serial(x, w, id);
  return Root(WSqrSumMask(x, w, id) / LengthOf(x));
}

realtype WL2Norm(N_Vector x, N_Vector w) {
  if (LengthOf(x) <= TeamOf(x).block) return N_VWL2Norm_Serial(x, w);
  return Root(WSqrSum(x, w));
}

template <realtype (*Op)(N_Vector)>
realtype ReduceOne(N_Vector x, Combine how) {
  Team& t = TeamOf(x);
  if (LengthOf(x) <= TeamOf(x).block) return Op(x);
  return Reduce(x, how, [&](sunindextype lo, sunindextype len) {
    View vx(x, lo, len, t.proto->ops);
    return Op(vx.get());
  });
}

realtype MaxNorm(N_Vector x) {
  return ReduceOne<N_VMaxNorm_Serial>(x, Combine::kMax);
}
realtype Min(N_Vector x) { return ReduceOne<N_VMin_Serial>(x, Combine::kMin); }
realtype L1Norm(N_Vector x) {
  return ReduceOne<N_VL1Norm_Serial>(x, Combine::kSum);
}

realtype MinQuotient(N_Vector num, N_Vector denom) {
  Team& t = TeamOf(num);
  if (LengthOf(num) <= TeamOf(num).block)
    return N_VMinQuotient_Serial(num, denom);
  return Reduce(num, Combine::kMin, [&](sunindextype lo, sunindextype len) {
    View vn(num, lo, len, t.proto->ops), vd(denom, lo, len, t.proto->ops);
    return N_VMinQuotient_Serial(vn.get(), vd.get());
  });
}

// Whether every entry of x meets its constraint in c (m: 1 where one fails,
// else 0), block by block.
booleantype ConstrMask(N_Vector c, N_Vector x, N_Vector m) {
  Team& t = TeamOf(m);
  if (LengthOf(m) <= kVectorBlock) return N_VConstrMask_Serial(c, x, m);
  const realtype all =
      Reduce(m, Combine::kMin, [&](sunindextype lo, sunindextype len) {
        View vc(c, lo, len, t.proto->ops), vx(x, lo, len, t.proto->ops),
            vm(m, lo, len, t.proto->ops);
        return N_VConstrMask_Serial(vc.get(), vx.get(), vm.get()) ? 1.0 : 0.0;
      });
  return all > 0 ? SUNTRUE : SUNFALSE;
}

void Destroy(N_Vector v);

N_Vector CloneEmpty(N_Vector w) {
  if (w == nullptr) return nullptr;
  N_Vector v = N_VNewEmpty(w->sunctx);
  if (v == nullptr) return nullptr;
  if (N_VCopyOps(w, v) != 0) {
    N_VFreeEmpty(v);
    return nullptr;
  }
  auto* c = new (std::nothrow) BlockedContent;
  if (c == nullptr) {
    N_VFreeEmpty(v);
    return nullptr;
  }
  c->base.length = NV_LENGTH_S(w);
  c->base.own_data = SUNFALSE;
  c->base.data = nullptr;
  c->team = &TeamOf(w);
  ++c->team->refs;
  v->content = c;
  return v;
}

N_Vector Clone(N_Vector w) {
  N_Vector v = CloneEmpty(w);
  if (v == nullptr) return nullptr;
  const sunindextype n = NV_LENGTH_S(v);
  if (n > 0) {
    auto* data = new (std::nothrow) realtype[n];
    if (data == nullptr) {
      Destroy(v);
      return nullptr;
    }
    NV_DATA_S(v) = data;
    NV_OWN_DATA_S(v) = SUNTRUE;
  }
  return v;
}

void Destroy(N_Vector v) {
  if (v == nullptr) return;
  auto* c = static_cast<BlockedContent*>(v->content);
  if (c != nullptr) {
    if (c->base.own_data && c->base.data != nullptr) delete[] c->base.data;
    Team* team = c->team;
    if (--team->refs == 0) {
      N_VDestroy_Serial(team->proto);
      delete team;
    }
    delete c;
    v->content = nullptr;
  }
  N_VFreeEmpty(v);
}

}  // namespace

N_Vector NewBlockedVector(sunindextype length, int threads, SUNContext ctx,
                          sunindextype block) {
  // The serial vector supplies the operations not replaced below (length,
  // array access, space, printing, tests of entries) and the views'.
  N_Vector proto = N_VNewEmpty_Serial(0, ctx);
  if (proto == nullptr) return nullptr;
  auto* team = new (std::nothrow) Team;
  if (team == nullptr) {
    N_VDestroy_Serial(proto);
    return nullptr;
  }
  team->threads = threads < 1 ? 1 : threads;
  team->block = block < 1 ? kVectorBlock : block;
  team->proto = proto;
  team->refs = 1;  // held by the template below until it is released

  N_Vector tmpl = N_VNewEmpty(ctx);
  BlockedContent* content = tmpl ? new (std::nothrow) BlockedContent : nullptr;
  if (content == nullptr || N_VCopyOps(proto, tmpl) != 0) {
    delete content;
    if (tmpl) N_VFreeEmpty(tmpl);
    N_VDestroy_Serial(proto);
    delete team;
    return nullptr;
  }
  content->base.length = length;
  content->base.own_data = SUNFALSE;
  content->base.data = nullptr;
  content->team = team;
  tmpl->content = content;

  N_Vector_Ops ops = tmpl->ops;
  ops->nvclone = Clone;
  ops->nvcloneempty = CloneEmpty;
  ops->nvdestroy = Destroy;
  ops->nvlinearsum = LinearSum;
  ops->nvconst = Const;
  ops->nvprod = Binary<ProdKernel>;
  ops->nvdiv = Binary<DivKernel>;
  ops->nvscale = Scale;
  ops->nvabs = Unary<N_VAbs_Serial>;
  ops->nvinv = Unary<N_VInv_Serial>;
  ops->nvaddconst = AddConst;
  ops->nvcompare = Compare;
  ops->nvdotprod = DotProd;
  ops->nvmaxnorm = MaxNorm;
  ops->nvwrmsnorm = WrmsNorm;
  ops->nvwrmsnormmask = WrmsNormMask;
  ops->nvmin = Min;
  ops->nvwl2norm = WL2Norm;
  ops->nvl1norm = L1Norm;
  ops->nvminquotient = MinQuotient;
  ops->nvconstrmask = ConstrMask;
  ops->nvdotprodlocal = DotProd;
  ops->nvmaxnormlocal = MaxNorm;
  ops->nvminlocal = Min;
  ops->nvl1normlocal = L1Norm;
  ops->nvminquotientlocal = MinQuotient;
  ops->nvwsqrsumlocal = WSqrSum;
  ops->nvwsqrsummasklocal = WSqrSumMask;

  N_Vector v = Clone(tmpl);  // the team now has two holders
  Destroy(tmpl);
  return v;
}

void SetBlockedVectorThreads(N_Vector v, int threads) {
  if (IsBlockedVector(v)) TeamOf(v).threads = threads < 1 ? 1 : threads;
}

bool IsBlockedVector(N_Vector v) {
  return v != nullptr && v->ops != nullptr && v->ops->nvclone == Clone;
}
