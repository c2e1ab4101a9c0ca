/*
 * Sends a recording to a local transcription server. Each call gets the server's URL from start(),
 * builds a client with the stored settings and time-out, and sends the request. A failed request
 * is retried only if the server has stopped in the meantime. The retry runs start and client
 * creation again, and a second failure is wrapped in a localized error with the request's error as
 * its cause.
 */
#include "core/local/local_transcriber.h"

#include "core/i18n.h"

namespace mirvel::local {

LocalTranscriber::LocalTranscriber(std::shared_ptr<LocalServer> server, std::string model_name,
                                   stt::LocalRequestSettings settings,
                                   std::chrono::milliseconds timeout)
    : server_(std::move(server)),
      model_name_(std::move(model_name)),
      settings_(settings),
      timeout_(timeout) {}

std::string LocalTranscriber::label() const {
  return "local/" + model_name_;
}

Result<stt::TranscriptResult> LocalTranscriber::transcribe(
    stt::WavBytes wav, const stt::TranscribeOptions& options) const {
  ASSIGN_OR_RETURN(std::string url, server_->start());
  ASSIGN_OR_RETURN(auto client, stt::make_local_client(std::move(url), settings_, timeout_));
  auto first = stt::local_transcription_request(client, wav, options);
  if (first) return first;
  // A failure while the server still runs is the server's answer, not a crash.
  if (server_->is_running()) return first;
  ASSIGN_OR_RETURN(std::string again, server_->start());
  ASSIGN_OR_RETURN(client, stt::make_local_client(std::move(again), settings_, timeout_));
  auto second = stt::local_transcription_request(client, wav, options);
  if (second) return second;
  // Only the second failure is reported; the first request's error is dropped.
  return fail(
      localized_with_source(Error::localized("err.local.stopped"), std::move(second).error()));
}

}  // namespace mirvel::local
