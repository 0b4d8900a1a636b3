// Placeholder transport until the real client is in.
#include "net/http.h"

namespace vx::net {

std::string HttpResponse::header(std::string_view) const { return ""; }

namespace {
class Unbuilt final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest&) override { return failf("http: not built yet"); }
};
}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(const Env&) { return std::make_shared<Unbuilt>(); }

}  // namespace vx::net
