// The client of the local translation service and the five commands the
// pages reach it through. Each request makes sure the service runs, carries
// its token, and after any failure restarts the service and tries once more;
// the service's JSON reply goes back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace translate {

inline constexpr char kServiceNoResponseText[] = "翻译服务未响应";

// One request to http://127.0.0.1:<port><path>: a POST of the compact JSON
// body, else a GET. Fails on a transport error, a status outside 200-299 or
// a body that is not one JSON value.
vorelin::Result<vorelin::Json> translator_http_call(uint16_t port, const std::string& token, const std::string& path,
                                                    const std::optional<vorelin::Json>& body);
// Starts or reuses the service and sends the request, with one restart.
vorelin::Result<vorelin::Json> translator_request(const std::string& path, const std::optional<vorelin::Json>& body);

// Commands.
vorelin::Result<vorelin::Json> zq_translate(const std::string& text, const std::string& from, const std::string& to);
vorelin::Result<vorelin::Json> zq_translate_batch(const std::vector<vorelin::Json>& items);
vorelin::Result<vorelin::Json> zq_translate_groups();
vorelin::Result<vorelin::Json> zq_translate_prewarm(const std::vector<std::string>& groups,
                                                    const std::optional<uint32_t>& group_idle_min);
// Without a group (or null) every group is unloaded: {"group": "all"}.
vorelin::Result<vorelin::Json> zq_translate_unload(const std::optional<std::string>& group);

}  // namespace translate
