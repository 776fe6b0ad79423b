/*
 * Answers the test print and the printer list as thin handlers over the printing service. Each
 * handler reads its own input, makes a single service call and turns the result into JSON; no
 * state is kept between requests.
 */
#include "app/api/routers/printing.hpp"

#include "app/api/body_fields.hpp"
#include "app/api/reply.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/printing/auto_print.hpp"

namespace talvo::app::api::routers::printing {

namespace svc = talvo::app::service::printing;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// A member of the test-print body: none when absent or null; a text as it is.
std::optional<std::string> text_member(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A value of another type is refused, not converted: a PIN list sent as "123" passes, while the
  // number 123 ends in 422.
  if (!it->is_string()) throw web::HttpError(422, std::string(key) + " must be a text");
  return it->get<std::string>();
}

Response test_auto_print(Request& req) {
  const json body = body_object(req, false);
  const auto printer = text_member(body, "printer");
  const auto pins = text_member(body, "pins");
  const auto device_serial = text_member(body, "device_serial");
  const svc::PrintOutcome printed = svc::_do_print(runtime::DB.string(), printer, pins, device_serial);
  return printed ? ok() : refuse(printed.error);
}

Response list_printers(Request& req) {
  std::vector<std::string> names = svc::list_printers();
  // An empty value counts as not given. Any other text asks for samples, even `test=0`.
  const bool test = !req.query_param("test").value_or("").empty();
  // Samples never mix with real names: they are used only when the service found no printer.
  if (test && names.empty()) names.assign(SAMPLE_PRINTERS.begin(), SAMPLE_PRINTERS.end());
  return Response::json(ordered_json{{"printers", names}});
}

}  // namespace

web::Router make_router() {
  web::Router r;
  r.post("/api/auto-print/test", test_auto_print);
  r.get("/api/printers", list_printers);
  return r;
}

}  // namespace talvo::app::api::routers::printing
