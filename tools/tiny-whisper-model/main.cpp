// tiny-whisper-model: writes a whisper model in the ggml file format that whisper.cpp
// loads, with tiny dimensions (one encoder and one decoder layer, 64 wide, matrices in
// 16-bit floats as the engine's convolutions require) and an English vocabulary of
// placeholder tokens, to the path given as the only argument.
//
// Its weights are chosen so that decoding ends the same way for any audio: the first token
// is the one phrase token kPhrase, the next is end-of-text. All layers are zero, so the
// decoder's output is its final layer norm of the previous token's embedding:
// - a token with a zero embedding (every prompt token) gives the norm's bias b, which
//   points at the phrase token (and, less, at the first timestamp);
// - the phrase token's embedding passes the norm and its weights turn it towards
//   end-of-text.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kVocab = 51864;  // an English-only vocabulary
constexpr int kAudioCtx = 1500;
constexpr int kState = 64;
constexpr int kHeads = 1;
constexpr int kLayers = 1;
constexpr int kTextCtx = 448;
constexpr int kMels = 80;
constexpr int kFft = 201;
constexpr int kTextTokens = 50256;  // ordinary tokens before end-of-text
constexpr int kEndOfText = 50256;
constexpr int kFirstTimestamp = 50363;
constexpr int kSpace = 220;    // " ", which the decoder looks up by its text
constexpr int kPhrase = 1000;  // the whole transcript, one token
constexpr const char* kPhraseText = " The tiny model heard you.";

class Writer {
 public:
  explicit Writer(std::FILE* file) : file_(file) {}
  void i32(std::int32_t value) { bytes(&value, sizeof value); }
  void u32(std::uint32_t value) { bytes(&value, sizeof value); }
  void f32s(const std::vector<float>& values) {
    bytes(values.data(), values.size() * sizeof(float));
  }
  void f16s(const std::vector<std::uint16_t>& values) {
    bytes(values.data(), values.size() * sizeof(std::uint16_t));
  }
  void text(const std::string& value) { bytes(value.data(), value.size()); }
  bool ok() const { return ok_; }

  // One tensor record: dimensions (innermost first), type (0: F32, 1: F16), name, data.
  void head(const std::string& name, const std::vector<int>& dims, std::int32_t type) {
    i32(static_cast<std::int32_t>(dims.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    for (int dim : dims) i32(dim);
    text(name);
  }
  void tensor(const std::string& name, const std::vector<int>& dims,
              const std::vector<float>& data) {
    head(name, dims, 0);
    f32s(data);
  }
  void matrix(const std::string& name, const std::vector<int>& dims,
              const std::vector<std::uint16_t>& data) {
    head(name, dims, 1);
    f16s(data);
  }
  void zeros(const std::string& name, const std::vector<int>& dims) {
    tensor(name, dims, std::vector<float>(count(dims), 0.0f));
  }
  void zero_matrix(const std::string& name, const std::vector<int>& dims) {
    matrix(name, dims, std::vector<std::uint16_t>(count(dims), 0));
  }
  static std::size_t count(const std::vector<int>& dims) {
    std::size_t count = 1;
    for (int dim : dims) count *= static_cast<std::size_t>(dim);
    return count;
  }

 private:
  void bytes(const void* data, std::size_t size) {
    if (ok_ && std::fwrite(data, 1, size, file_) != size) ok_ = false;
  }
  std::FILE* file_;
  bool ok_ = true;
};

void write_block(Writer& out, const std::string& prefix, bool cross) {
  auto norm = [&](const std::string& name) {
    out.zeros(prefix + name + ".weight", {kState});
    out.zeros(prefix + name + ".bias", {kState});
  };
  auto attention = [&](const std::string& name) {
    for (const char* part : {"query", "value", "out"}) {
      out.zero_matrix(prefix + name + "." + part + ".weight", {kState, kState});
      out.zeros(prefix + name + "." + part + ".bias", {kState});
    }
    out.zero_matrix(prefix + name + ".key.weight", {kState, kState});
  };
  norm("mlp_ln");
  out.zero_matrix(prefix + "mlp.0.weight", {kState, 4 * kState});
  out.zeros(prefix + "mlp.0.bias", {4 * kState});
  out.zero_matrix(prefix + "mlp.2.weight", {4 * kState, kState});
  out.zeros(prefix + "mlp.2.bias", {kState});
  norm("attn_ln");
  attention("attn");
  if (cross) {
    norm("cross_attn_ln");
    attention("cross_attn");
  }
}

bool write_model(std::FILE* file) {
  Writer out(file);
  out.u32(0x67676d6c);  // "ggml"
  for (int value : {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers,
                    kMels, 1 /* F16 matrices */}) {
    out.i32(value);
  }

  out.i32(kMels);
  out.i32(kFft);
  out.f32s(std::vector<float>(static_cast<std::size_t>(kMels) * kFft, 1.0f / kFft));

  out.i32(kTextTokens);
  for (int i = 0; i < kTextTokens; ++i) {
    std::string word = i == kSpace ? " " : i == kPhrase ? kPhraseText : "t" + std::to_string(i);
    out.u32(static_cast<std::uint32_t>(word.size()));
    out.text(word);
  }

  out.zeros("encoder.positional_embedding", {kState, kAudioCtx});
  out.zero_matrix("encoder.conv1.weight", {3, kMels, kState});
  out.zeros("encoder.conv1.bias", {1, kState});
  out.zero_matrix("encoder.conv2.weight", {3, kState, kState});
  out.zeros("encoder.conv2.bias", {1, kState});
  out.zeros("encoder.ln_post.weight", {kState});
  out.zeros("encoder.ln_post.bias", {kState});
  for (int layer = 0; layer < kLayers; ++layer) {
    write_block(out, "encoder.blocks." + std::to_string(layer) + ".", false);
  }

  // Directions: the phrase token p = e0 - e1 + e2 - e3, end-of-text q = e2 - e3, the first
  // timestamp s = e4 - e5 (all with mean 0, so the norm only scales them).
  constexpr float kToPhrase = 20, kToTimestamp = 10, kToEnd = 30;
  // 1 and -1 as 16-bit floats.
  constexpr std::uint16_t P = 0x3C00, N = 0xBC00;
  std::vector<std::uint16_t> embedding(static_cast<std::size_t>(kVocab) * kState, 0);
  auto set = [&](int token, std::array<std::uint16_t, 6> first) {
    for (int i = 0; i < 6; ++i) embedding[static_cast<std::size_t>(token) * kState + i] = first[i];
  };
  set(kPhrase, {P, N, P, N, 0, 0});
  set(kEndOfText, {0, 0, P, N, 0, 0});
  set(kFirstTimestamp, {0, 0, 0, 0, P, N});
  // The norm scales p by s = 1 / sqrt(var(p) + eps); the weights undo that and map p to
  // (-2B, 2B, K, -K), which with the bias (B, -B, 0, 0, T, -T) gives logits of 2K for
  // end-of-text against 2K - 2B for the phrase and 2T for the timestamp.
  const float scale = 1.0f / std::sqrt(4.0f / kState + 1e-5f);
  std::vector<float> norm_weight(kState, 0.0f), norm_bias(kState, 0.0f);
  norm_weight[0] = norm_weight[1] = -2 * kToPhrase / scale;
  norm_weight[2] = norm_weight[3] = kToEnd / scale;
  norm_bias[0] = kToPhrase;
  norm_bias[1] = -kToPhrase;
  norm_bias[4] = kToTimestamp;
  norm_bias[5] = -kToTimestamp;

  out.zeros("decoder.positional_embedding", {kState, kTextCtx});
  out.matrix("decoder.token_embedding.weight", {kState, kVocab}, embedding);
  out.tensor("decoder.ln.weight", {kState}, norm_weight);
  out.tensor("decoder.ln.bias", {kState}, norm_bias);
  for (int layer = 0; layer < kLayers; ++layer) {
    write_block(out, "decoder.blocks." + std::to_string(layer) + ".", true);
  }
  return out.ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model file>\n", argv[0]);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool written = write_model(file);
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "%s: could not write the model\n", argv[1]);
    return 1;
  }
  return 0;
}
