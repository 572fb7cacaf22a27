// The agent's messages over the named pipe, inside the core's frames
// (4-byte length, then the payload):
//
//   request payload: method 0x00 path 0x00 {key ":" value 0x0A}* 0x00 body 0x00
//   reply payload:   status (signed 32-bit, the machine's order: little-endian
//                    on every target we build) then the body; one 0x00 at
//                    the very end is not part of the body
//
// Header lines carry no blank after the colon. A reply shorter than the
// four status bytes is no reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Agent {

std::string BuildPipeRequest(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& headers, const std::string& body);

struct PipeReply {
    int32_t status = 0;
    std::string body;
};

std::optional<PipeReply> ParsePipeReply(std::string_view payload);

// The reply payload a peer sends (the fake agent's side).
std::string BuildPipeReply(int32_t status, const std::string& body);

// A request payload taken apart (the fake agent's side); nothing when a
// separator is missing.
struct PipeRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};
std::optional<PipeRequest> ParsePipeRequest(std::string_view payload);

}  // namespace Agent
