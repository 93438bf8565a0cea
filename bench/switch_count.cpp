// zelm_switch_count: how often each switch of the right-hand side changes
// side from one internal solver step to the next.
//
//   zelm_switch_count [zelm options] PROJECT
//
// Runs PROJECT as zelm does (same solver configuration and land-surface
// steps, no result lines written) but with the solver returning after every
// internal step, and after each step classifies, from the state, every
// element face, element, bank and reach by the side of each switch it sits
// on. Prints per switch family the sites, the changes of side per internal
// step, the share of changes straight back within two steps, and the site
// that changed most often.
#include <cvode/cvode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/run.hpp"

namespace {

// In metres. Comparisons with it are strict, so a depth of exactly 0.0005 counts neither as
// flowing nor as a dry surface.
constexpr double kDry = 0.0005;

using Side =
    std::function<int(const model_data_structure&, const double*, int)>;

// One kind of switch with its classifier and the history of its sites. The history vectors are
// empty until Observe runs with first set, so that call has to come before the others.
struct Family {
  Family(std::string n, Side s, int count_of_sites)
      : name(std::move(n)), side(std::move(s)), sites(count_of_sites) {}
  std::string name;
  // Side of site s at state Y (clamped at 0 as the right-hand side does).
  Side side;
  int sites = 0;
  // Per site: the side at the latest observation, the side one observation earlier, and the number
  // of changes.
  std::vector<int> last, before, count;
  long flips = 0, back = 0;
  // Compares each site's side with the two sides stored for it. A site seen as 0, 1, 0 adds two
  // flips, and the second also adds to back, because the new 0 equals before while last is 1.
  void Observe(const model_data_structure& m, const double* Y, bool first) {
    if (first) {
      last.assign(sites, 0);
      before.assign(sites, 0);
      count.assign(sites, 0);
    }
    for (int s = 0; s < sites; ++s) {
      const int v = side(m, Y, s);
      if (!first && v != last[s]) {
        ++flips;
        ++count[s];
        if (v == before[s]) ++back;
      }
      // Shift only after both comparisons above, and before first, or the older side would be
      // lost.
      before[s] = last[s];
      last[s] = v;
    }
  }
};

// Interior faces between elements that no river runs along, each once.
struct Face {
  // i and n are element indices from 0 with i < n; j is the edge of i, 0 to 2, that they share.
  int i, j, n;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    CommandLine cl = ParseOptions(argc, argv);
    if (cl.args.size() != 2) {
      std::fputs("Usage: zelm_switch_count [zelm options] PROJECT\n", stderr);
      return 2;
    }
    // Has to precede OpenRun, which takes its settings from cl.options.
    ApplyProjectOptions(cl, cl.args[1]);
    FILE* null = std::fopen("/dev/null", "w");
    ZelmRun run;
    OpenRun(run, cl.args[1], ModelRoles(), nullptr, cl.options, null, stdin);
    model_data_structure& m = *run.DS();
    const int N = m.NumEle;
    std::vector<Face> faces;
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int n = m.Ele[i].nabr[j] - 1;
        // nabr counts from 1, so an entry of 0 gives n = -1 and fails the test. n > i also drops
        // the second sighting of a face: elements 3 and 7 are recorded from 3 only.
        if (n > i && m.Ele[i].BC[j] > -4) faces.push_back({i, j, n});
      }
    }
    auto Yc = [](const double* Y, int k) { return Y[k] > 0 ? Y[k] : 0.0; };
    // The classifiers below capture faces, Yc, N and R by reference, so those must stay in scope
    // and faces must stay unchanged for as long as Observe is called.
    std::vector<Family> fam;
    // Flowing depth of a face above the dry depth, and which side is up.
    fam.emplace_back(
        "overland flowing depth > 0.5 mm",
        [&](const model_data_structure& md, const double* Y, int s) {
          const Face& f = faces[s];
          const element &a = md.Ele[f.i], &b = md.Ele[f.n];
          const double ya = Yc(Y, f.i), yb = Yc(Y, f.n);
          // With SurfMode 1 the ground slope alone picks the upstream element, otherwise the water
          // level does. For ground at 10.00 and 10.02 m under 0.03 and 0.0002 m of water, mode 1
          // picks b and gives side 0; the levels 10.03 and 10.0202 pick a and give side 1.
          const double d = md.SurfMode == 1 ? a.zmax - b.zmax
                                            : (a.zmax + ya) - (b.zmax + yb);
          return (d > 0 ? ya : yb) > kDry ? 1 : 0;
        },
        static_cast<int>(faces.size()));
    fam.emplace_back(
        "overland upstream side",
        [&](const model_data_structure& md, const double* Y, int s) {
          const Face& f = faces[s];
          const element &a = md.Ele[f.i], &b = md.Ele[f.n];
          const double d = (a.zmax + Yc(Y, f.i)) - (b.zmax + Yc(Y, f.n));
          // Equal levels give 0, so two dry elements at the same height stay on one side and add
          // no flips.
          return d > 0 ? 1 : 0;
        },
        static_cast<int>(faces.size()));
    fam.emplace_back(
        "groundwater flowing depth > 0.5 mm",
        [&](const model_data_structure& md, const double* Y, int s) {
          const Face& f = faces[s];
          const double ga = Yc(Y, 2 * N + f.i);
          const double gb = Yc(Y, 2 * N + f.n);
          const double d = (md.Ele[f.i].zmin + ga) - (md.Ele[f.n].zmin + gb);
          return (d > 0 ? ga : gb) > kDry ? 1 : 0;
        },
        static_cast<int>(faces.size()));
    fam.emplace_back(
        "dry surface (infiltration cut)",
        [&](const model_data_structure&, const double* Y, int i) {
          return Yc(Y, i) < kDry ? 1 : 0;
        },
        N);
    fam.emplace_back(
        "water table in infiltration layer",
        [&](const model_data_structure& md, const double* Y, int i) {
          const element& e = md.Ele[i];
          // The right-hand side is the height of the layer's lower edge above zmin: with zmax 10,
          // zmin 5 and infD 0.1 the side turns to 1 above 4.9 m of saturated store.
          return Yc(Y, 2 * N + i) > e.zmax - e.zmin - e.infD ? 1 : 0;
        },
        N);
    fam.emplace_back(
        "soil saturation below 0.1",
        [&](const model_data_structure& md, const double* Y, int i) {
          const element& e = md.Ele[i];
          const double def = e.zmax - e.zmin - Yc(Y, 2 * N + i);
          // def is the thickness left above the water table. Testing it first avoids a division by
          // zero; a column with no room left counts as side 0 here and as saturated in the next
          // family.
          return def > 0 && Yc(Y, N + i) / def < 0.1 ? 1 : 0;
        },
        N);
    fam.emplace_back(
        "soil saturation at 1",
        [&](const model_data_structure& md, const double* Y, int i) {
          const element& e = md.Ele[i];
          const double def = e.zmax - e.zmin - Yc(Y, 2 * N + i);
          return def <= 0 || Yc(Y, N + i) / def >= 1 ? 1 : 0;
        },
        N);
    fam.emplace_back(
        "negative store",
        [&](const model_data_structure&, const double* Y, int k) {
          // Reads the raw state, since a value clamped by Yc could never be negative.
          return Y[k] < 0 ? 1 : 0;
        },
        StateSize(m));
    const int R = m.NumRiv;
    fam.emplace_back(
        "channel gradient > 0",
        [&](const model_data_structure& md, const double* Y, int k) {
          const river_segment& r = md.Riv[k];
          // Must return before r.down is used as an index. These segments keep side 0 and so never
          // add a flip.
          if (IsOutlet(r) || md.RivMode == 1) return 0;
          const river_segment& d = md.Riv[r.down - 1];
          return (r.zmin + Yc(Y, 3 * N + k)) -
                             (d.zmin + Yc(Y, 3 * N + r.down - 1)) >
                         0
                     ? 1
                     : 0;
        },
        R);
    fam.emplace_back(
        "channel above bank (weir case)",
        [&](const model_data_structure& md, const double* Y, int s) {
          // Two sites per segment, left bank even and right bank odd: s = 7 is the right bank of
          // segment index 3.
          const int k = s / 2;
          const river_segment& r = md.Riv[k];
          const int b = (s % 2 == 0 ? r.LeftEle : r.RightEle) - 1;
          if (b < 0) return 0;
          const element& e = md.Ele[b];
          const double crest = std::max(e.zmax, r.zmax);
          const double ye = e.zmax + Yc(Y, b);
          const double yr = r.zmin + Yc(Y, 3 * N + k);
          // Packs three tests into one number, so a change in any of them counts as a single flip.
          // With the crest at 10, ye 9.8 and yr 10.2 the side is 5; when yr falls to 9.9 it
          // becomes 4.
          return (yr > ye ? 4 : 0) + (ye > crest ? 2 : 0) +
                 (yr > crest ? 1 : 0);
        },
        2 * R);
    fam.emplace_back(
        "bank water table above channel bottom",
        [&](const model_data_structure& md, const double* Y, int s) {
          const int k = s / 2;
          const river_segment& r = md.Riv[k];
          const int b = (s % 2 == 0 ? r.LeftEle : r.RightEle) - 1;
          if (b < 0) return 0;
          const element& e = md.Ele[b];
          return Yc(Y, 2 * N + b) + e.zmin - r.zmin > kDry ? 1 : 0;
        },
        2 * R);
    fam.emplace_back(
        "bed below channel bottom",
        [&](const model_data_structure& md, const double* Y, int k) {
          return md.Riv[k].zmin - (md.Ele[BedEleIdx(md, k)].zmin +
                                   Yc(Y, 3 * N + R + k)) >
                         0
                     ? 1
                     : 0;
        },
        R);

    void* mem = run.mem.get();
    // Fetched once: every CVode call writes its result into run.y, so this array holds the newest
    // state.
    const double* Y = N_VGetArrayPointer(run.y.get());
    // Which store limits the steps: after each step, the store of the
    // largest weighted local error estimate.
    const int NY = StateSize(m);
    N_Vector ele = N_VClone(run.y.get()), ewt = N_VClone(run.y.get());
    std::vector<long> limiting(NY, 0);
    // Takes the starting state as the baseline; no flips are counted here.
    for (Family& f : fam) f.Observe(m, Y, true);
    long steps = 0;
    Control_Data& CS = run.CS;
    realtype t = run.t;
    for (int i = 0; i < CS.NumSteps; ++i) {
      const realtype next = CS.Tout[i + 1];
      while (next > t) {
        // Cuts the land-surface step at the output time: from t = 0 with ETStep 60 and next 90,
        // the intervals end at 60 and 90.
        const realtype end = (t + CS.ETStep >= next) ? next : t + CS.ETStep;
        is_sm_et(t, end - t, &m, run.y.get());
        // In one-step mode the solver may otherwise step beyond end. The stop time makes it land
        // there, and it is set anew for each interval because CVODE drops it once reached.
        CVodeSetStopTime(mem, end);
        while (t < end) {
          const int flag = CVode(mem, end, run.y.get(), &t, CV_ONE_STEP);
          // Only negative flags are failures; reaching the stop time returns a positive one.
          if (flag < 0) {
            std::fprintf(stderr, "solver failed at %f: %d\n", t, flag);
            // The store nearest to (or furthest below) zero that is moving
            // down fastest: the one the solver could not keep above zero.
            N_Vector dy = N_VClone(run.y.get());
            CVodeGetDky(mem, t, 1, dy);
            const double* v = N_VGetArrayPointer(dy);
            // Fills dy, which v points into, so the rates examined below are those of the
            // right-hand side at the failing state.
            f(t, run.y.get(), dy, &m);
            int worst = 0;
            for (int k = 1; k < StateSize(m); ++k) {
              // Ranks by rate relative to content; the 1e-6 keeps an empty store from dividing by
              // zero. A store of 1e-5 m losing 1e-5 m/min scores about -0.91 and beats one of
              // 0.001 m losing 1e-4, at about -0.1.
              if (v[k] / (std::fabs(Y[k]) + 1e-6) <
                  v[worst] / (std::fabs(Y[worst]) + 1e-6)) {
                worst = k;
              }
            }
            std::fprintf(stderr, "store %d of %d: %g m, falling %g m/min\n",
                         worst, StateSize(m), Y[worst], v[worst]);
            // Stores at or below 1e-6 m that the right-hand side still
            // drains.
            for (int k = 0; k < StateSize(m); ++k) {
              if (Y[k] <= 1e-6 && v[k] < 0) {
                std::fprintf(stderr, "  empty store %d: %g m, %g m/min\n", k,
                             Y[k], v[k]);
              }
            }
            if (worst >= 3 * N) {
              // Stage and bed stores follow each other in blocks of R, so the remainder gives the
              // segment for either.
              const int k = (worst - 3 * N) % R;
              f(t, run.y.get(), dy, &m);
              std::fprintf(stderr, "segment %d (down %d):", k + 1,
                           m.Riv[k].down);
              for (int c = 0; c < 11; ++c) {
                std::fprintf(stderr, " %g", m.FluxRiv[k][c]);
              }
              std::fprintf(stderr, "\n");
            }
            N_VDestroy(dy);
            return 1;
          }
          ++steps;
          for (Family& f : fam) f.Observe(m, Y, false);
          if (CVodeGetEstLocalErrors(mem, ele) == 0 &&
              CVodeGetErrWeights(mem, ewt) == 0) {
            const double* e = N_VGetArrayPointer(ele);
            const double* w = N_VGetArrayPointer(ewt);
            int worst = 0;
            for (int k = 1; k < NY; ++k) {
              // The weight makes errors of different stores comparable: an error of 1e-5 with
              // weight 1e4 (0.1) outranks 1e-3 with weight 10 (0.01).
              if (std::fabs(e[k] * w[k]) > std::fabs(e[worst] * w[worst])) {
                worst = k;
              }
            }
            ++limiting[worst];
          }
        }
        // Brings the forcing to the new time before the next land-surface step uses it.
        update(t, &m);
      }
    }
    long conv = 0, errf = 0;
    CVodeGetNumNonlinSolvConvFails(mem, &conv);
    CVodeGetNumErrTestFails(mem, &errf);
    std::printf(
        "internal steps %ld, convergence failures %ld, error-test "
        "failures %ld\n",
        steps, conv, errf);
    std::printf("%-40s %8s %12s %10s %10s\n", "switch", "sites", "flips/step",
                "back", "max/site");
    for (const Family& f : fam) {
      int most = 0;
      for (const int c : f.count) most = std::max(most, c);
      // Flips per step are summed over all sites of the family, while back is a percentage of the
      // flips. 30 flips in 200 steps, 12 of them back, print 0.1500 and 40.0%.
      std::printf("%-40s %8d %12.4f %9.1f%% %10d\n", f.name.c_str(), f.sites,
                  steps ? static_cast<double>(f.flips) / steps : 0.0,
                  f.flips ? 100.0 * f.back / f.flips : 0.0, most);
    }
    // The stores that most often held the largest local error.
    static const char* kBlock[] = {
        "surface water of element", "unsaturated zone of element",
        "saturated zone of element", "stage of segment", "bed of segment"};
    std::vector<int> order(NY);
    for (int k = 0; k < NY; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return limiting[a] > limiting[b]; });
    std::printf("stores of the largest local error (share of steps):\n");
    for (int r = 0; r < 8 && r < NY && limiting[order[r]] > 0; ++r) {
      const int k = order[r];
      // With N = 100 and R = 10, store 250 is block 2, index 50, printed as saturated zone 51;
      // store 315 is block 4, index 5, printed as bed 6.
      const int block = k < 3 * N ? k / N : 3 + (k - 3 * N) / R;
      const int index = k < 3 * N ? k % N : (k - 3 * N) % R;
      std::printf("  %-28s %6d %6.1f%%\n", kBlock[block], index + 1,
                  steps ? 100.0 * limiting[k] / steps : 0.0);
    }
    N_VDestroy(ele);
    N_VDestroy(ewt);
    run.mem.reset();
    run.newton.reset();
    run.tables->Release();
    // Closed after the releases above, since the run was opened with this stream.
    std::fclose(null);
    return 0;
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), stderr);
    return e.status();
  }
}
