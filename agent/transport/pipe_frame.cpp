/*
 * Turns the two messages of a pipe exchange, request and reply, into byte strings and back. Each
 * builder has a parser that reverses it, and the functions share no state. The parsers return
 * nothing when the input is too short or lacks a separator, and they copy what they keep, so a
 * result does not depend on the payload view afterwards.
 */
#include "agent/transport/pipe_frame.h"

namespace Agent {

std::string BuildPipeRequest(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& headers, const std::string& body) {
    std::string payload;
    payload.reserve(method.size() + path.size() + body.size() + 64);
    payload += method;
    payload += '\0';
    payload += path;
    payload += '\0';
    for (const auto& [key, value] : headers) {
        payload += key;
        payload += ':';
        payload += value;
        payload += '\n';
    }
    // Ends the header block even when there are no headers: GET for /a with an empty body becomes
    // GET 0 /a 0 0 0.
    payload += '\0';
    payload += body;
    payload += '\0';
    return payload;
}

std::optional<PipeReply> ParsePipeReply(std::string_view payload) {
    if (payload.size() < 4) return std::nullopt;
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over the
    // upper bits of the word.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(payload[i])); };
    // Lowest byte first: FE FF FF FF gives 0xFFFFFFFE, which is status -2.
    const uint32_t word = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    PipeReply reply;
    reply.status = static_cast<int32_t>(word);
    std::string_view body = payload.substr(4);
    // Takes off at most one zero, the one BuildPipeReply appends, so a body that itself ends in a
    // zero keeps it.
    if (!body.empty() && body.back() == '\0') body.remove_suffix(1);
    reply.body.assign(body.data(), body.size());
    return reply;
}

std::string BuildPipeReply(int32_t status, const std::string& body) {
    const uint32_t word = static_cast<uint32_t>(status);
    std::string payload;
    payload.reserve(body.size() + 5);
    for (int shift = 0; shift < 32; shift += 8) payload += static_cast<char>((word >> shift) & 0xFF);
    payload += body;
    payload += '\0';
    return payload;
}

std::optional<PipeRequest> ParsePipeRequest(std::string_view payload) {
    PipeRequest request;
    const size_t methodEnd = payload.find('\0');
    if (methodEnd == std::string_view::npos) return std::nullopt;
    const size_t pathEnd = payload.find('\0', methodEnd + 1);
    if (pathEnd == std::string_view::npos) return std::nullopt;
    const size_t headersEnd = payload.find('\0', pathEnd + 1);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    // The closing zero must be a different byte from the one that ends the headers. With
    // headersEnd at 7, a size of 8 is refused and 9 is an empty body; this also keeps the length
    // computed for the body below from wrapping under zero.
    if (payload.back() != '\0' || payload.size() < headersEnd + 2) return std::nullopt;
    request.method.assign(payload.substr(0, methodEnd));
    request.path.assign(payload.substr(methodEnd + 1, pathEnd - methodEnd - 1));
    std::string_view lines = payload.substr(pathEnd + 1, headersEnd - pathEnd - 1);
    while (!lines.empty()) {
        size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        // Splits at the first colon, so a value may contain more of them. A line without a colon
        // is skipped, and a repeated key keeps its last value.
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
    request.body.assign(payload.substr(headersEnd + 1, payload.size() - headersEnd - 2));
    return request;
}

}  // namespace Agent
