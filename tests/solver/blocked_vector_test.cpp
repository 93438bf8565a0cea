// The blocked state vector against the serial vector: every operation the
// solver uses, on vectors of one block and of many, for several thread
// counts.
#include "solver/blocked_vector.hpp"

#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs each solver operation on a serial and a blocked vector holding the same entries and
// compares what it leaves. Ops() is the table of operations; RunSerial and RunBlocked each build
// fresh Operands, apply one entry to them, and reduce the returned value and the result vector z
// to bits. The two tests then walk the table over sizes and thread counts. An operation is seen
// only through its return value and z, so one that writes elsewhere must copy its result to z. The
// SUNDIALS context has to outlive the vectors made from it.
class Context {
 public:
  Context() { SUNContext_Create(nullptr, &ctx_); }
  ~Context() { SUNContext_Free(&ctx_); }
  SUNContext get() const { return ctx_; }

 private:
  SUNContext ctx_ = nullptr;
};

// Four operand vectors (x, y, w positive weights, id a 0/1 mask) and a
// result vector z, filled from a fixed seed, with zeros and negative entries
// so that the special cases of the operations are met.
struct Operands {
  N_Vector x, y, w, id, z;
  // Clones like five times and fills by index, so equal lengths give equal operands whatever the
  // vector's kind. like serves only as the template and stays the caller's to destroy. The entries
  // are written with the serial vector's macro, which a blocked vector must therefore support.
  explicit Operands(N_Vector like) {
    x = N_VClone(like);
    y = N_VClone(like);
    w = N_VClone(like);
    id = N_VClone(like);
    z = N_VClone(like);
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> u(-1, 1);
    const sunindextype n = N_VGetLength(like);
    for (sunindextype i = 0; i < n; ++i) {
      // Entry 0 is zero in both x and y, so a vector of one entry has nothing but zeros there.
      // MinQuotient then finds no nonzero denominator and returns its largest-real default.
      NV_Ith_S(x, i) = (i % 97 == 0) ? 0.0 : u(gen) * 1e3;
      NV_Ith_S(y, i) = (i % 89 == 0) ? 0.0 : u(gen) * 1e-3;
      // Between about 0.999 (|u| = 1) and 1000 (u = 0), never zero, so Div and Inv can divide by
      // w.
      NV_Ith_S(w, i) = 1 / (1e-3 + std::fabs(u(gen)));
      NV_Ith_S(id, i) = (i % 3 == 0) ? 0.0 : 1.0;
      NV_Ith_S(z, i) = 0;
    }
  }
  ~Operands() {
    for (N_Vector v : {x, y, w, id, z}) N_VDestroy(v);
  }
};

// What an operation leaves: its returned value and the result vector's
// entries, as bits.
std::vector<std::uint64_t> Bits(double r, N_Vector z) {
  // The returned value comes first, then the n entries of z. Comparing bits is stricter than
  // comparing doubles: 0.0 and -0.0 differ here.
  std::vector<std::uint64_t> b{std::bit_cast<std::uint64_t>(r)};
  for (sunindextype i = 0; i < N_VGetLength(z); ++i) {
    b.push_back(std::bit_cast<std::uint64_t>(NV_Ith_S(z, i)));
  }
  return b;
}

struct Op {
  const char* name;
  bool reduction;  // combines blocks: equal to serial only on one block
  // Gives the operation's value, or 0.0 where it returns nothing. It may overwrite its operands,
  // since every run gets its own.
  std::function<double(Operands&)> run;
};

const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"LinearSum 1 1", false,
       [](Operands& o) { return N_VLinearSum(1, o.x, 1, o.y, o.z), 0.0; }},
      {"LinearSum -1 b", false,
       [](Operands& o) { return N_VLinearSum(-1, o.x, 0.3, o.y, o.z), 0.0; }},
      {"LinearSum a a", false,
       [](Operands& o) { return N_VLinearSum(0.7, o.x, 0.7, o.y, o.z), 0.0; }},
      // Every form the serial vector treats apart.
      {"LinearSum 1 -1", false,
       [](Operands& o) { return N_VLinearSum(1, o.x, -1, o.y, o.z), 0.0; }},
      {"LinearSum -1 1", false,
       [](Operands& o) { return N_VLinearSum(-1, o.x, 1, o.y, o.z), 0.0; }},
      {"LinearSum 1 b", false,
       [](Operands& o) { return N_VLinearSum(1, o.x, 0.3, o.y, o.z), 0.0; }},
      {"LinearSum a 1", false,
       [](Operands& o) { return N_VLinearSum(0.3, o.x, 1, o.y, o.z), 0.0; }},
      {"LinearSum a -1", false,
       [](Operands& o) { return N_VLinearSum(0.3, o.x, -1, o.y, o.z), 0.0; }},
      {"LinearSum a -a", false,
       [](Operands& o) { return N_VLinearSum(0.7, o.x, -0.7, o.y, o.z), 0.0; }},
      {"LinearSum a b", false,
       [](Operands& o) { return N_VLinearSum(0.7, o.x, -2.5, o.y, o.z), 0.0; }},
      {"LinearSum a 1 in place (axpy)", false,
       [](Operands& o) {
         // The result lands on the operand y, a case of its own because y is read and written in
         // one pass; the scaling by 1 then copies it to z.
         N_VLinearSum(-0.7, o.x, 1, o.y, o.y);
         N_VScale(1, o.y, o.z);
         return 0.0;
       }},
      {"LinearSum 1 b in place (axpy)", false,
       [](Operands& o) {
         // Here the first operand is overwritten, x becoming x - y.
         N_VLinearSum(1, o.x, -1, o.y, o.x);
         N_VScale(1, o.x, o.z);
         return 0.0;
       }},
      {"Scale 1", false,
       [](Operands& o) { return N_VScale(1, o.x, o.z), 0.0; }},
      {"Scale -1", false,
       [](Operands& o) { return N_VScale(-1, o.x, o.z), 0.0; }},
      {"Scale in place", false,
       [](Operands& o) {
         N_VScale(-3.1, o.x, o.x);
         N_VScale(1, o.x, o.z);
         return 0.0;
       }},
      {"LinearSum a b in place", false,
       [](Operands& o) {
         // In place again, but with neither coefficient 1, so this is not an axpy.
         N_VLinearSum(0.7, o.x, -2.5, o.y, o.y);
         N_VScale(1, o.y, o.z);
         return 0.0;
       }},
      {"Const", false, [](Operands& o) { return N_VConst(0.25, o.z), 0.0; }},
      {"Prod", false, [](Operands& o) { return N_VProd(o.x, o.y, o.z), 0.0; }},
      {"Div", false, [](Operands& o) { return N_VDiv(o.y, o.w, o.z), 0.0; }},
      {"Scale", false,
       [](Operands& o) { return N_VScale(-3.1, o.x, o.z), 0.0; }},
      {"Abs", false, [](Operands& o) { return N_VAbs(o.x, o.z), 0.0; }},
      {"Inv", false, [](Operands& o) { return N_VInv(o.w, o.z), 0.0; }},
      {"AddConst", false,
       [](Operands& o) { return N_VAddConst(o.x, 1.5, o.z), 0.0; }},
      {"Compare", false,
       [](Operands& o) { return N_VCompare(300, o.x, o.z), 0.0; }},
      {"LinearCombination", false,
       [](Operands& o) {
         realtype c[3] = {0.5, -1.25, 3};
         N_Vector v[3] = {o.x, o.y, o.w};
         N_VLinearCombination(3, c, v, o.z);
         return 0.0;
       }},
      {"DotProd", true, [](Operands& o) { return N_VDotProd(o.x, o.y); }},
      {"WrmsNorm", true, [](Operands& o) { return N_VWrmsNorm(o.x, o.w); }},
      {"WrmsNormMask", true,
       [](Operands& o) { return N_VWrmsNormMask(o.x, o.w, o.id); }},
      {"WL2Norm", true, [](Operands& o) { return N_VWL2Norm(o.y, o.w); }},
      {"L1Norm", true, [](Operands& o) { return N_VL1Norm(o.x); }},
      {"MaxNorm", false, [](Operands& o) { return N_VMaxNorm(o.x); }},
      {"Min", false, [](Operands& o) { return N_VMin(o.y); }},
      {"MinQuotient", false,
       [](Operands& o) { return N_VMinQuotient(o.x, o.y); }},
      // The solver's constraint y >= 0 where id is 1: x breaks it in some
      // blocks, |x| in none.
      {"ConstrMask failing", false,
       [](Operands& o) { return N_VConstrMask(o.id, o.x, o.z) ? 1.0 : 0.0; }},
      {"ConstrMask met", false,
       [](Operands& o) {
         // y is overwritten with |x|, leaving no negative entry for the mask to catch.
         N_VAbs(o.x, o.y);
         return N_VConstrMask(o.id, o.y, o.z) ? 1.0 : 0.0;
       }},
  };
  return ops;
}

std::vector<std::uint64_t> RunSerial(const Op& op, sunindextype n,
                                     SUNContext ctx) {
  N_Vector like = N_VNew_Serial(n, ctx);
  std::vector<std::uint64_t> r;
  {
    // The inner scope destroys the five clones before their template.
    Operands o(like);
    // The operation has finished before Bits reads z, because arguments are evaluated before the
    // call.
    r = Bits(op.run(o), o.z);
  }
  N_VDestroy(like);
  return r;
}

std::vector<std::uint64_t> RunBlocked(const Op& op, sunindextype n, int threads,
                                      SUNContext ctx) {
  N_Vector like = NewBlockedVector(n, threads, ctx);
  EXPECT_TRUE(IsBlockedVector(like));
  std::vector<std::uint64_t> r;
  {
    Operands o(like);
    // Clones must be blocked too; were they plain serial vectors, the comparison would pass
    // without testing anything.
    EXPECT_TRUE(IsBlockedVector(o.z));
    r = Bits(op.run(o), o.z);
  }
  N_VDestroy(like);
  return r;
}

// Sizes: one block (short and full), a block and one entry, many blocks
// with a short last block.
const sunindextype kOneBlock[] = {1, 17, kVectorBlock};
// The first size makes two blocks, fewer than the 3 or 8 threads it is run with.
const sunindextype kManyBlocks[] = {kVectorBlock + 1, 5 * kVectorBlock + 123,
                                    40 * kVectorBlock + 5};

// With a single block a sum runs over the entries in one sequence, so even the reductions are held
// to exact equality.
TEST(BlockedVector, OneBlockGivesTheSerialVectorsBitsAtAnyThreadCount) {
  Context ctx;
  for (const Op& op : Ops()) {
    for (sunindextype n : kOneBlock) {
      const auto serial = RunSerial(op, n, ctx.get());
      for (int threads : {1, 4}) {
        EXPECT_EQ(RunBlocked(op, n, threads, ctx.get()), serial)
            << op.name << ", " << n << " entries, " << threads << " threads";
      }
    }
  }
}

// One thread is the reference for the others, reductions included: how the sums are split may
// depend on the blocks but not on the threads.
TEST(BlockedVector, ManyBlocksTheSameBitsForEveryThreadCount) {
  Context ctx;
  for (const Op& op : Ops()) {
    for (sunindextype n : kManyBlocks) {
      const auto serial = RunSerial(op, n, ctx.get());
      const auto one = RunBlocked(op, n, 1, ctx.get());
      for (int threads : {2, 3, 8}) {
        EXPECT_EQ(RunBlocked(op, n, threads, ctx.get()), one)
            << op.name << ", " << n << " entries, " << threads << " threads";
      }
      if (!op.reduction) {
        // Entry-wise results, maxima and minima are exact: the serial bits.
        EXPECT_EQ(one, serial) << op.name << ", " << n << " entries";
      } else {
        // Sums in blocks: the same value up to rounding.
        const double a = std::bit_cast<double>(one[0]);
        const double b = std::bit_cast<double>(serial[0]);
        // The tolerance scales with the serial result: a sum of 2000 may differ by 2e-9. Only the
        // returned value is compared, as reductions leave z at zero.
        EXPECT_NEAR(a, b, 1e-12 * std::fabs(b)) << op.name << ", " << n;
      }
    }
  }
}

}  // namespace
