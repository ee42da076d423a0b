#pragma once
// The job the store benchmarks submit: the same body bench/http_bench.sh posts to the gateway.

#include "quen_mark/job_store/request_records.hpp"

namespace quen_mark::bench {

inline NewJob sample_job() {
  NewJob job;
  job.prompt = "a red boat on a calm lake";
  job.provider = "gemini";
  job.scene_id = "scene-1";
  job.timeout_seconds = 1800;
  return job;
}

}  // namespace quen_mark::bench
