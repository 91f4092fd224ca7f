/*
 * Turns each translation command into one JSON request to the local service and hands the parsed
 * reply back. The commands differ only in path and body; all go through translator_request, which
 * obtains a running service, reads its port and token, and calls translator_http_call. A good
 * reply refreshes the service's idle time, a failed first one stops that launch so that the second
 * attempt starts another.
 */
#include "translate/local_client.h"

#include "common/outside_json.h"
#include "common/text.h"
#include "translate/http_client.h"
#include "translate/service.h"

namespace translate {

using vorelin::Json;
using vorelin::Result;

Result<Json> translator_http_call(uint16_t port, const std::string& token, const std::string& path,
                                  const std::optional<Json>& body) {
  HttpRequest req;
  req.url = vorelin::fill("http://127.0.0.1:{}{}", port, path);
  req.direct_only = true;
  if (body) {
    req.method = "POST";
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where dump's default
    // handler would throw.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("X-ZQ-Token", token);
  auto reply = http_send(req);
  if (!reply) return reply.take_error();
  if (reply->status < 200 || reply->status > 299) return vorelin::err(vorelin::fill("HTTP {}", reply->status));
  auto value = vorelin::parse_outside_json(reply->body);
  if (!value) return vorelin::err(vorelin::is_json_too_deep(value.error()) ? value.error() : "回复不是 JSON");
  return value;
}

Result<Json> translator_request(const std::string& path, const std::optional<Json>& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = start_translate_service();
    // A failed start is returned at once with its own text; only request failures lead to the
    // second attempt, and their texts are dropped.
    if (!started) return vorelin::err(started.error());
    auto endpoint = translate_service_endpoint();
    if (!endpoint) return vorelin::err(kServiceNoResponseText);
    // Port and token come from one endpoint record, not from `started`, so they belong to the same
    // launch.
    auto value = translator_http_call(endpoint->port, endpoint->token, path, body);
    if (value) {
      touch_translate_service();
      return value;
    }
    // Before the retry; another task may have restarted the service
    // meanwhile, so only the launch this call used is stopped.
    if (attempt == 0) stop_translate_service_if(endpoint->token);
  }
  return vorelin::err(kServiceNoResponseText);
}

Result<Json> zq_translate(const std::string& text, const std::string& from, const std::string& to) {
  return translator_request("/translate", Json{{"text", text}, {"from", from}, {"to", to}});
}

Result<Json> zq_translate_batch(const std::vector<Json>& items) {
  return translator_request("/translate_batch", Json{{"items", items}});
}

Result<Json> zq_translate_groups() { return translator_request("/health", std::nullopt); }

Result<Json> zq_translate_prewarm(const std::vector<std::string>& groups, const std::optional<uint32_t>& group_idle_min) {
  Json body{{"groups", groups}};
  // The key is left out, not sent as null, when the caller gives no value.
  if (group_idle_min) body["groupIdleMin"] = *group_idle_min;
  return translator_request("/prewarm", body);
}

Result<Json> zq_translate_unload(const std::optional<std::string>& group) {
  return translator_request("/unload", Json{{"group", group.value_or("all")}});
}

}  // namespace translate
