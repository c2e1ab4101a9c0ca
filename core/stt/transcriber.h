// The one interface of every speech-to-text service, the options and result of one
// transcription, and the factory of the cloud transcribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http_client.h"
#include "core/providers.h"

namespace mirvel::stt {

// The recording as a WAV file (16 kHz mono 16-bit from the pipeline), borrowed for a call.
using WavBytes = std::span<const std::uint8_t>;

struct TranscribeOptions {
  // The language hint ("en", "el"); absent lets the service detect the language.
  std::optional<std::string> language;
  // The vocabulary prompt: names and terms the user expects in speech.
  std::optional<std::string> prompt;
  // An absent member and an empty text are treated alike: neither is sent.
};

struct TranscriptResult {
  // Mean log-probability of the transcript's tokens; only the OpenAI transcriber fills it.
  std::optional<double> mean_logprob;
  std::string text;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The provider id, a "/" and the model: "openai/gpt-transcribe", "local/<model name>".
  virtual std::string label() const = 0;
  // The part of label() after its first "/" (the whole label when it has none): the model
  // id that usage rows and prices use.
  virtual std::string model_name() const;
  virtual bool is_cloud() const = 0;
  // One transcription. Blocks until the exchange ends; run it on a worker. The transcriber
  // is only read, so calls may overlap and may be repeated.
  virtual Result<TranscriptResult> transcribe(WavBytes wav,
                                              const TranscribeOptions& options) const = 0;
};

// The whole exchange of a cloud transcription: connecting, sending, waiting, reading.
inline constexpr std::chrono::milliseconds kCloudTranscriptionTimeout{90'000};

// What a cloud transcriber holds, fixed when it is built.
struct CloudTranscriberConfig {
  std::string api_key;
  std::string model;
  std::string base_url;  // the provider's API base, no trailing "/"
  std::shared_ptr<const net::HttpClient> http;
};

// The common part of the OpenAI, xAI and Mistral transcribers.
class CloudTranscriber : public Transcriber {
 public:
  explicit CloudTranscriber(CloudTranscriberConfig config) : config_(std::move(config)) {}
  bool is_cloud() const override { return true; }
  const CloudTranscriberConfig& config() const { return config_; }

 protected:
  CloudTranscriberConfig config_;
};

// Provider value 0 (openai) gives the OpenAI transcriber, 1 (xai) the xAI one, any other
// value the Mistral one. Fails with the HTTP client's error when it cannot be built.
Result<std::unique_ptr<Transcriber>> make_transcriber(
    Provider provider, std::string api_key, std::string model, std::string base_url,
    std::chrono::milliseconds timeout = kCloudTranscriptionTimeout);

// The transcriber the language guard asks again: the same provider and key at the
// provider's API base, with the model "gpt-transcribe" for openai and the given model for
// xai and mistral. The overload with a base URL serves tests and local stand-ins.
Result<std::unique_ptr<Transcriber>> make_guard_transcriber(Provider provider, std::string api_key,
                                                            std::string model);
Result<std::unique_ptr<Transcriber>> make_guard_transcriber(
    Provider provider, std::string api_key, std::string model, std::string base_url,
    std::chrono::milliseconds timeout = kCloudTranscriptionTimeout);

// The model a guard transcriber uses for a provider and a configured model.
std::string guard_model(Provider provider, std::string_view model);

// Sends a prepared multipart POST (xAI, Mistral) and gives the trimmed `text` of the
// reply. Failures: the HTTP client's error when no response arrived; "{provider}
// transcription failed ({status}): {body}" for a status outside 200-299; the JSON
// reader's error for a reply that is not an object with a string `text`.
// `api_key` is only used to keep the key out of error texts that echo the reply.
Result<std::string> send_transcription_request(const net::HttpClient& http,
                                               const net::Request& request, Provider provider,
                                               std::string_view api_key);

// The HTTP part of the steps above, shared with the OpenAI transcriber: the 2xx body's
// bytes, or the error of a failed exchange or of a non-success status.
Result<std::string> transcription_reply_body(const net::HttpClient& http,
                                             const net::Request& request, Provider provider,
                                             std::string_view api_key);

// The base URL without the trailing slashes.
std::string trim_base_url(std::string base_url);

}  // namespace mirvel::stt
