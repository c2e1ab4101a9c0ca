// Prints how long reading and writing the settings record takes (it happens on every
// settings change, on the main thread).
#include <chrono>
#include <cstdio>

#include "core/settings.h"

int main() {
  using clock = std::chrono::steady_clock;
  mirvel::Settings s = mirvel::default_settings();
  s.prices["gpt-6-luna"] = {mirvel::Price::tokens(0.2, 0.8), "2026-12-01"};
  const std::string text = mirvel::settings_file_text(s);
  constexpr int kRounds = 20000;

  auto t0 = clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) bytes += mirvel::settings_file_text(s).size();
  auto t1 = clock::now();
  int ok = 0;
  for (int i = 0; i < kRounds; ++i) ok += mirvel::deserialize_settings(text).has_value();
  auto t2 = clock::now();

  auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count() / kRounds; };
  std::printf("settings write: %.2f us per record (%zu bytes)\n", us(t1 - t0), bytes / kRounds);
  std::printf("settings read:  %.2f us per record (%d ok)\n", us(t2 - t1), ok);
  return ok == kRounds ? 0 : 1;
}
