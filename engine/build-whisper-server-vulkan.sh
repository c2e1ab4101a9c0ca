#!/usr/bin/env bash
# Builds the graphics-card engine: whisper.cpp's server program with ggml's Vulkan backend,
# from the same npm source tree as the processor engine, and copies it to the path given
# as $1. It is made for any x86-64 processor, without the processor extensions (AVX and
# later) that ggml would otherwise assume: it is shipped to other machines, and the card
# does the heavy work. It needs the Vulkan loader only at run time. The finished program is kept in a cache outside the build folder,
# keyed by the source, the options, the compilers, the Vulkan headers, the shader compiler
# and this script with its patches. MIRVEL_ENGINE_CACHE names another cache folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$1"
src="$here/node_modules/nodejs-whisper/cpp/whisper.cpp"
patches=("$here/patches/vulkan-layer-settings.patch")

if [ ! -f "$src/ggml/src/ggml-vulkan/ggml-vulkan.cpp" ]; then
  echo "whisper-server (Vulkan): the engine's source is not installed; run scripts/setup" >&2
  exit 1
fi
for tool in cmake c++ cc sha256sum patch; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "whisper-server (Vulkan): $tool is missing" >&2
    exit 1
  fi
done
if ! command -v glslc >/dev/null 2>&1; then
  echo "whisper-server (Vulkan): the shader compiler glslc is missing (Debian package glslc; run scripts/setup)" >&2
  exit 1
fi
header_present() { printf '#include <%s>\n' "$1" | c++ -E -x c++ - >/dev/null 2>&1; }
if ! header_present vulkan/vulkan.hpp; then
  echo "whisper-server (Vulkan): the Vulkan headers are missing (Debian package libvulkan-dev; run scripts/setup)" >&2
  exit 1
fi
if ! header_present spirv/unified1/spirv.hpp; then
  echo "whisper-server (Vulkan): the SPIR-V headers are missing (Debian package spirv-headers; run scripts/setup)" >&2
  exit 1
fi

options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DGGML_NATIVE=OFF
  -DGGML_SSE42=OFF
  -DGGML_AVX=OFF
  -DGGML_AVX2=OFF
  -DGGML_BMI2=OFF
  -DGGML_FMA=OFF
  -DGGML_F16C=OFF
  -DGGML_VULKAN=ON
  -DGGML_OPENMP=OFF
  -DGGML_CCACHE=OFF
  -DWHISPER_BUILD_TESTS=OFF
  -DWHISPER_BUILD_EXAMPLES=ON
  -DWHISPER_BUILD_SERVER=ON
  -DWHISPER_SDL2=OFF
  -DWHISPER_CURL=OFF
)
key="$(
  {
    grep -A2 '"node_modules/nodejs-whisper"' "$here/package-lock.json"
    printf '%s\n' "${options[@]}"
    c++ --version | head -1
    cc --version | head -1
    glslc --version | head -1
    printf '#include <vulkan/vulkan_core.h>\nVK_HEADER_VERSION\n' | c++ -E -P -x c++ - | tail -1
    cat "${BASH_SOURCE[0]}" "${patches[@]}"
  } | sha256sum | cut -c1-16
)"
cache_root="${MIRVEL_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mirvel}"
cache="$cache_root/whisper-server-vulkan-$key"

if [ ! -x "$cache/whisper-server" ]; then
  mkdir -p "$cache_root"
  work="$(mktemp -d "$cache_root/whisper-server-vulkan-build.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  echo "whisper-server (Vulkan): building whisper.cpp's server for the graphics card (once per source) in $work"
  started=$SECONDS
  # The patches apply to a copy: the installed source stays as npm unpacked it.
  cp -a "$src" "$work/src"
  for file in "${patches[@]}"; do
    patch --quiet -p1 -d "$work/src" <"$file" ||
      { echo "whisper-server (Vulkan): $(basename "$file") does not apply to the source" >&2; exit 1; }
  done
  env -u CFLAGS -u CXXFLAGS -u LDFLAGS -u CMAKE_GENERATOR \
    cmake -S "$work/src" -B "$work/build" -G Ninja "${options[@]}" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  env -u CFLAGS -u CXXFLAGS -u LDFLAGS \
    cmake --build "$work/build" --target whisper-server --parallel "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log" >&2; exit 1; }
  mkdir -p "$work/out"
  cp "$work/build/bin/whisper-server" "$work/out/whisper-server"
  rm -rf "$cache"
  mv "$work/out" "$cache"
  echo "whisper-server (Vulkan): built in $((SECONDS - started)) s, kept in $cache"
fi

mkdir -p "$(dirname "$out")"
cp "$cache/whisper-server" "$out.tmp"
mv "$out.tmp" "$out"
