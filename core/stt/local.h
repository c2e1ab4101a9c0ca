// The single exchange with the local speech server: the multipart request to "/inference"
// and the reading and tidying of its answer. Keeping the server running, and the one
// restart after it died, belong to the local engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http_client.h"
#include "core/stt/transcriber.h"

namespace mirvel::stt {

struct LocalRequestSettings {
  // Sent as beam_size when present.
  std::optional<std::uint32_t> beam_size;
  // Whether the vocabulary prompt is sent.
  bool send_prompt = false;
};

// The whole exchange with the local server; longer than the cloud's, since the computer
// may be slow.
inline constexpr std::chrono::milliseconds kLocalTranscriptionTimeout{120'000};

// One attempt's client, built for the attempt and dropped after it.
struct LocalClient {
  std::string inference_url;  // "http://127.0.0.1:{port}/inference"
  LocalRequestSettings settings;
  std::shared_ptr<const net::HttpClient> http;
};

Result<LocalClient> make_local_client(
    std::string inference_url, LocalRequestSettings settings,
    std::chrono::milliseconds timeout = kLocalTranscriptionTimeout);

// The form of one request: file, response_format "json", language (the hint or "auto"),
// beam_size when set, prompt when it is sent and not empty.
net::MultipartForm local_transcription_form(net::MultipartForm form,
                                            const LocalRequestSettings& settings, WavBytes wav,
                                            const TranscribeOptions& options);

// POSTs the recording to the inference URL and gives the tidied `text` of the reply.
// Failures: the URL parser's error; the HTTP client's error (no response, unreadable
// body); "local transcription failed ({status}): {body}"; "local transcription: {body}"
// for a reply that is not JSON (the JSON reader's error as its cause) or not an object
// with a string `text`.
Result<TranscriptResult> local_transcription_request(const LocalClient& client, WavBytes wav,
                                                     const TranscribeOptions& options);

// Guillemets become blanks and every run of white space one blank, without blanks at
// either end.
std::string tidy_local_text(std::string_view text);

}  // namespace mirvel::stt
