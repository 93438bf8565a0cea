// Parts of a watershed: every element and segment owned by exactly one part,
// and the right-hand side evaluated part by part on the parts' own records
// gives every part's own derivatives exactly as the whole model does.
#include "parallel/partition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "zelm_gen.hpp"

namespace {

using zelm_test::ScratchDir;

struct VectorFree {
  void operator()(N_Vector v) const { N_VDestroy(v); }
};
using Vector = std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorFree>;

// A model read and initialized from a generated valley, with its state.
struct Whole {
  ScratchDir dir;
  zelm_test::QuietConsole q;
  SUNContext ctx = nullptr;
  model_data_structure raw, m;
  Control_Data cs;
  Vector y, dy;

  explicit Whole(const zelm_gen::Options& o) {
    zelm_gen::Write(zelm_gen::Generate(o), dir / "valley");
    SUNContext_Create(nullptr, &ctx);
    const std::string name = dir / "valley";
    RunConsole con;
    con.out = q.out.get();
    con.in = q.in.get();
    read_alloc(name.c_str(), &m, &cs, con);
    raw = m;
    y.reset(N_VNew_Serial(StateSize(m), ctx));
    dy.reset(N_VNew_Serial(StateSize(m), ctx));
    N_VConst(0, y.get());
    N_VConst(0, dy.get());
    m.DummyY.assign(StateSize(m), 0);
    initialize(name.c_str(), &m, &cs, y.get(), con);
  }
  ~Whole() {
    y.reset();
    dy.reset();
    SUNContext_Free(&ctx);
  }
};

// A state away from the initial one: ponded water, wetter and drier soils,
// water in every channel, varied from store to store.
void Stir(model_data_structure& m, realtype* y) {
  const int N = m.NumEle, R = m.NumRiv;
  for (int i = 0; i < N; ++i) {
    const double aq = m.Ele[i].zmax - m.Ele[i].zmin;
    y[i] = 0.002 * (i % 7);
    y[N + i] = 0.3 * aq * (0.2 + 0.1 * (i % 5));
    y[2 * N + i] = aq * (0.3 + 0.08 * (i % 9));
  }
  for (int k = 0; k < R; ++k) {
    y[3 * N + k] = 0.05 + 0.03 * (k % 4);
    y[3 * N + R + k] = y[3 * N + R + k] * (0.9 + 0.02 * (k % 3));
  }
}

TEST(Partition, EveryElementAndSegmentHasOneOwnerAndPartsAreBalanced) {
  zelm_gen::Options o;
  o.elements = 300;
  Whole w(o);
  for (int parts : {1, 2, 4, 7}) {
    SCOPED_TRACE(parts);
    const std::vector<int> eo = PartitionElements(w.raw, parts);
    const std::vector<int> so = SegmentOwners(w.raw, eo);
    std::vector<int> owned(parts, 0), seen(w.raw.NumEle, 0);
    int segments = 0;
    for (int p = 0; p < parts; ++p) {
      const MeshPart mp = PlanPart(w.raw, eo, so, p);
      owned[p] = mp.OwnedElements();
      segments += mp.OwnedSegments();
      for (std::size_t k = 0; k < mp.elements.size(); ++k) {
        if (mp.element_owned[k]) ++seen[mp.elements[k]];
      }
    }
    EXPECT_EQ(segments, w.raw.NumRiv);
    for (int i = 0; i < w.raw.NumEle; ++i) EXPECT_EQ(seen[i], 1) << i;
    for (int p = 0; p < parts; ++p) {
      EXPECT_GT(owned[p], 0.6 * w.raw.NumEle / parts) << p;
    }
    // A segment stays with one of its banks.
    for (int k = 0; k < w.raw.NumRiv; ++k) {
      const river_segment& r = w.raw.Riv[k];
      EXPECT_TRUE((r.LeftEle >= 1 && eo[r.LeftEle - 1] == so[k]) ||
                  (r.RightEle >= 1 && eo[r.RightEle - 1] == so[k]));
    }
  }
  EXPECT_THROW(PartitionElements(w.raw, 1000), std::invalid_argument);
}

struct RhsCase {
  int surf_mode, riv_mode, outlet;
};
void PrintTo(const RhsCase& c, std::ostream* os) {
  *os << "surface mode " << c.surf_mode << ", river mode " << c.riv_mode
      << ", outlet " << c.outlet;
}

class PartitionRhs : public testing::TestWithParam<RhsCase> {};

TEST_P(PartitionRhs, PartsGiveTheWholeModelsDerivativesBitForBit) {
  const RhsCase c = GetParam();
  zelm_gen::Options o;
  o.elements = 200;
  o.surf_mode = c.surf_mode;
  o.riv_mode = c.riv_mode;
  o.outlet_code = c.outlet;
  Whole w(o);
  const int N = w.m.NumEle, R = w.m.NumRiv;
  realtype* y = N_VGetArrayPointer(w.y.get());
  Stir(w.m, y);
  const realtype t = 90;
  is_sm_et(t, 60, &w.m, w.y.get());
  ASSERT_EQ(f(t, w.y.get(), w.dy.get(), &w.m), 0);
  const realtype* dy = N_VGetArrayPointer(w.dy.get());

  for (int parts : {2, 3, 5}) {
    const std::vector<int> eo = PartitionElements(w.raw, parts);
    const std::vector<int> so = SegmentOwners(w.raw, eo);
    for (int p = 0; p < parts; ++p) {
      SCOPED_TRACE("part " + std::to_string(p) + " of " +
                   std::to_string(parts));
      const MeshPart mp = PlanPart(w.raw, eo, so, p);
      // The part as its process receives it: its record and the run control
      // through their bytes.
      model_data_structure sub;
      Control_Data cs;
      {
        model_data_structure extracted;
        const std::size_t whole_ele = w.raw.Ele.size();
        const std::size_t whole_nodes = w.raw.Node.size();
        ExtractPart(w.raw, mp, extracted);
        // The part's mesh tables hold the part alone (a copy of the whole
        // record kept the whole tables' room in every part), and the whole
        // record's are back as they were.
        EXPECT_LE(extracted.Ele.capacity(),
                  mp.elements.size() + mp.segments.size());
        EXPECT_EQ(w.raw.Ele.size(), whole_ele);
        EXPECT_EQ(w.raw.Node.size(), whole_nodes);
        MeshPart sent;
        const std::vector<char> bytes = PackPart(extracted, mp);
        UnpackPart(bytes, sub, sent);
        EXPECT_EQ(sent.elements, mp.elements);
        EXPECT_EQ(sent.segments, mp.segments);
        EXPECT_EQ(sent.element_owner, mp.element_owner);
        EXPECT_EQ(sent.segment_owner, mp.segment_owner);
        // Fewer nodes than the whole mesh: those of the held elements.
        EXPECT_LT(sub.NumNode, w.raw.NumNode);
        // Bytes cut short are refused rather than read past.
        const std::vector<char> cut(bytes.begin(), bytes.end() - 3);
        model_data_structure junk;
        MeshPart junk_plan;
        EXPECT_THROW(UnpackPart(cut, junk, junk_plan), std::invalid_argument);
        UnpackControl(PackControl(w.cs), cs);
        EXPECT_EQ(cs.Tout, w.cs.Tout);
      }
      cs.Debug = 0;
      cs.init_type = 0;
      zelm_test::QuietConsole q;
      RunConsole con;
      con.out = q.out.get();
      con.in = q.in.get();
      const int n = static_cast<int>(mp.elements.size());
      const int r = static_cast<int>(mp.segments.size());
      Vector sy(N_VNew_Serial(3 * n + 2 * r, w.ctx));
      Vector sdy(N_VNew_Serial(3 * n + 2 * r, w.ctx));
      N_VConst(0, sy.get());
      sub.DummyY.assign(3 * n + 2 * r, 0);
      const std::string name = w.dir / "valley";
      initialize(name.c_str(), &sub, &cs, sy.get(), con);
      CopyPartState(w.m, y, mp, sub, N_VGetArrayPointer(sy.get()));
      is_sm_et(t, 60, &sub, sy.get());
      ASSERT_EQ(f(t, sy.get(), sdy.get(), &sub), 0);
      const realtype* sd = N_VGetArrayPointer(sdy.get());
      for (int k = 0; k < n; ++k) {
        if (!mp.element_owned[k]) continue;
        const int g = mp.elements[k];
        for (int v = 0; v < 3; ++v) {
          ASSERT_EQ(sd[v * n + k], dy[v * N + g])
              << "element " << g + 1 << " store " << v;
        }
      }
      for (int k = 0; k < r; ++k) {
        if (!mp.segment_owned[k]) continue;
        const int g = mp.segments[k];
        for (int v = 0; v < 2; ++v) {
          ASSERT_EQ(sd[3 * n + v * r + k], dy[3 * N + v * R + g])
              << "segment " << g + 1 << " store " << v;
        }
        for (int col = 0; col < 11; ++col) {
          ASSERT_EQ(sub.FluxRiv[k][col], w.m.FluxRiv[g][col])
              << "segment " << g + 1 << " flux " << col;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PartitionRhs,
                         testing::Values(RhsCase{1, 1, -3}, RhsCase{2, 2, -3},
                                         RhsCase{2, 1, -1}, RhsCase{1, 2, -2},
                                         RhsCase{2, 2, -4}),
                         [](const testing::TestParamInfo<RhsCase>& i) {
                           return "Surface" +
                                  std::to_string(i.param.surf_mode) + "River" +
                                  std::to_string(i.param.riv_mode) + "Outlet" +
                                  std::to_string(-i.param.outlet);
                         });

}  // namespace
