// Answers from the service (or from whatever answers in its place): the body of
// a successful answer and of an error answer.
#include "base/error.h"
#include "base/json.h"
#include "check.h"
#include "service/api.h"

using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = vx::fuzz::text(data, size);
  (void)vx::service::decodeAnswer(body);
  vx::Error e = vx::service::errorFromAnswer(503, body);
  require(e.is(vx::ErrorKind::api) && e.status() == 503 && !e.message().empty(),
          "an error answer always becomes an API error with its status and a message");
  return 0;
}
