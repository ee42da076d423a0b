// Arbitrary bytes as a JSON request body: parsing, then validation against every declared record,
// then writing the 422 entries and the job request's canonical text, as the routes do. A refusal
// must be one of the two body errors or a validation failure; anything else escaping is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quen_mark/job_store/request_records.hpp"
#include "quen_mark/support/json_body.hpp"
#include "quen_mark/support/json_text.hpp"

namespace {

using namespace quen_mark;

template <class Record>
void validate(const Json& body) {
  try {
    (void)parse_record<Record>(body);
    (void)parse_record<Record>(Json(body));
  } catch (const ValidationFailed& failed) {
    if (!failed.errors().is_array() || failed.errors().empty()) std::abort();
    (void)compact_json(failed.errors());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Json body;
  try {
    body = parse_json_body(bytes);
  } catch (const BodyNotText&) {
    return 0;
  } catch (const JsonBodyInvalid& invalid) {
    (void)compact_json(json_invalid_errors(invalid));
    return 0;
  }
  (void)compact_json(body);
  (void)canonical_json(body);

  try {
    const NewJob job = parse_record<NewJob>(body);
    // The store fingerprints the validated request by its canonical text.
    (void)canonical_json(to_mapping(job));
  } catch (const ValidationFailed& failed) {
    (void)compact_json(failed.errors());
  }
  validate<ReferenceImage>(body);
  validate<RegisterWorker>(body);
  validate<WorkerHeartbeat>(body);
  validate<ProfileSetup>(body);
  validate<WorkerEvent>(body);
  validate<ImageResult>(body);
  validate<ConsumeImage>(body);
  validate<RecoverImage>(body);
  validate<Resolution>(body);
  return 0;
}
