// Generated projects for the benchmarks: the synthetic valley at a requested
// size, written to a scratch directory, read by the model's reader and
// initialized, as a run would have it at its start.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/zelm.hpp"
#include "zelm_gen.hpp"

namespace zelm_bench {

// A project in memory: model, run control and state, released together.
class LoadedProject {
 public:
  // Generates and loads a valley of about `elements` triangles over `days`.
  LoadedProject(int elements, double days) {
    if (SUNContext_Create(nullptr, &ctx_) != 0) {
      throw std::runtime_error("cannot create a solver context");
    }
    char dir_template[] = "/tmp/zelm-bench-XXXXXX";
    if (!mkdtemp(dir_template)) {
      throw std::runtime_error("cannot create a scratch directory");
    }
    const std::filesystem::path dir = dir_template;
    const std::string prefix = (dir / "valley").string();
    zelm_gen::Options o;
    o.elements = elements;
    o.days = days;
    zelm_gen::Write(zelm_gen::Generate(o), prefix);

    // The console output of reading and initialization is not wanted here.
    null_ = std::fopen("/dev/null", "w");
    RunConsole con;
    con.out = null_ ? null_ : stdout;
    read_alloc(prefix.c_str(), &model_, &control_, con);
    const int n = StateSize(model_);
    model_.DummyY.assign(n, 0.0);
    y_ = N_VNew_Serial(n, ctx_);
    ydot_ = N_VNew_Serial(n, ctx_);
    initialize(prefix.c_str(), &model_, &control_, y_, con);
    std::filesystem::remove_all(dir);
  }
  LoadedProject(const LoadedProject&) = delete;
  LoadedProject& operator=(const LoadedProject&) = delete;
  ~LoadedProject() {
    N_VDestroy_Serial(y_);
    N_VDestroy_Serial(ydot_);
    FreeData(&model_, &control_);
    if (null_) std::fclose(null_);
    SUNContext_Free(&ctx_);
  }

  model_data_structure& model() { return model_; }
  Control_Data& control() { return control_; }
  N_Vector y() { return y_; }
  N_Vector ydot() { return ydot_; }
  SUNContext context() { return ctx_; }

 private:
  SUNContext ctx_ = nullptr;
  FILE* null_ = nullptr;
  model_data_structure model_;
  Control_Data control_;
  N_Vector y_ = nullptr;
  N_Vector ydot_ = nullptr;
};

}  // namespace zelm_bench
