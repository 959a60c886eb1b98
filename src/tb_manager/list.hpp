// The testcase list job: discovers a workspace's testcases through VUnit and
// sends every control client the workspace's diagnostics, then its testcase list.
#pragma once

#include "runtime/runtime.hpp"
#include "tb_manager/job.hpp"

namespace quarrow::tb_manager::list {

// Holds the workspace's job lock while it works. A cancelled job sends nothing;
// the token is looked at before the lock is taken, once it is held and after the
// discovery. Failures become one diagnostic and an empty testcase list.
runtime::Task<void> run_list_job(JobContext job);

}  // namespace quarrow::tb_manager::list
