// The transcriber of local transcription: it makes sure its server runs, sends the
// recording, and starts the server once more when it died during the request.
#pragma once

#include <memory>
#include <string>

#include "core/local/local_server.h"
#include "core/stt/local.h"
#include "core/stt/transcriber.h"

namespace mirvel::local {

class LocalTranscriber final : public stt::Transcriber {
 public:
  LocalTranscriber(std::shared_ptr<LocalServer> server, std::string model_name,
                   stt::LocalRequestSettings settings,
                   std::chrono::milliseconds timeout = stt::kLocalTranscriptionTimeout);

  // "local/" + the model name.
  std::string label() const override;
  bool is_cloud() const override { return false; }
  // Blocks: may start the server (up to its readiness time-out) before the request.
  Result<stt::TranscriptResult> transcribe(stt::WavBytes wav,
                                           const stt::TranscribeOptions& options) const override;

  const std::shared_ptr<LocalServer>& server() const { return server_; }
  const stt::LocalRequestSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<LocalServer> server_;
  std::string model_name_;
  stt::LocalRequestSettings settings_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mirvel::local
