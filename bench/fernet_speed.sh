#!/usr/bin/env bash
# Sets the Fernet benchmark beside the machine's own limit: AES-128-CBC and SHA-256 as `openssl speed`
# measures them on 16 KiB blocks, run one after the other as Fernet must (cipher, then HMAC over the
# ciphertext). Builds nothing.
# Then, when playback_bench was built beside it, playback of a 200 MiB recording from its file beside one
# HMAC pass over its ciphertext (the first byte's floor, since the file is verified first) and beside that
# pass plus one decryption pass (verify-then-decrypt at the machine's limit, the last byte's).
#   bench/fernet_speed.sh [path/to/fernet_bench]      (default: build/release/fernet_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/release/fernet_bench}
[ -x "$bench" ] || { echo "no benchmark binary at $bench (build the release preset first)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }

# Bytes per second from the last field of `openssl speed` ("1703133.18k" means 1000s of bytes per second).
openssl_rate() {
  openssl speed -seconds 1 -bytes 16384 "$@" 2>/dev/null |
    awk '/^(AES-128-CBC|sha256) / { v = $NF; sub(/k$/, "", v); print v * 1000 }'
}

echo "running $bench ..."
csv=$("$bench" --benchmark_format=csv 2>/dev/null)
echo "running openssl speed ..."
aes_enc=$(openssl_rate -evp aes-128-cbc)
aes_dec=$(openssl_rate -decrypt -evp aes-128-cbc)
sha=$(openssl_rate -evp sha256)

awk -v csv="$csv" -v ae="$aes_enc" -v ad="$aes_dec" -v sha="$sha" 'BEGIN {
  n = split(csv, lines, "\n")
  for (i = 2; i <= n; i++) {
    split(lines[i], f, ",")
    name = f[1]; gsub(/"/, "", name)
    split(name, parts, "/")
    if (parts[1] == "BM_FreshBuffer") { fresh_us = f[3]; continue }
    op = parts[1] == "BM_FernetEncrypt" ? "enc" : "dec"
    rate[op, parts[2]] = f[6]
    time_us[op, parts[2]] = f[3]
  }
  mb = 1e6
  limit_enc = 1 / (1 / ae + 1 / sha)
  limit_dec = 1 / (1 / ad + 1 / sha)
  printf "\nopenssl speed (16 KiB blocks), MB/s = 10^6 bytes/s\n"
  printf "  AES-128-CBC encrypt %8.0f   decrypt %8.0f   SHA-256 %8.0f\n", ae / mb, ad / mb, sha / mb
  printf "  limit, cipher then HMAC:  encrypt %8.0f   decrypt %8.0f\n\n", limit_enc / mb, limit_dec / mb
  printf "%-10s %14s %10s %14s %10s\n", "Fernet", "encrypt MB/s", "limit/x", "decrypt MB/s", "limit/x"
  split("1024 1048576 67108864", sizes, " ")
  split("1 KiB,1 MiB,64 MiB", labels, ",")
  for (k = 1; k <= 3; k++) {
    s = sizes[k]
    printf "%-10s %14.0f %9.2fx %14.0f %9.2fx\n", labels[k], rate["enc", s] / mb, limit_enc / rate["enc", s],
           rate["dec", s] / mb, limit_dec / rate["dec", s]
  }
  printf "\nlimit/x: how many times slower than the limit of its own direction. The design target, at most 2x\n"
  printf "for large inputs, is set against the encryption limit: 64 MiB encrypt %.2fx, decrypt %.2fx.\n",
         limit_enc / rate["enc", 67108864], limit_enc / rate["dec", 67108864]
  printf "64 MiB: encrypt %.0f ms, decrypt %.0f ms. For scale, taking and filling a fresh 85 MiB buffer (the\n",
         time_us["enc", 67108864] / 1000, time_us["dec", 67108864] / 1000
  printf "token size) once costs %.0f ms here: each call pays for fresh memory for its result, openssl speed does not.\n",
         fresh_us / 1000
}'

playback=$(dirname "$bench")/playback_bench
[ -x "$playback" ] || exit 0
echo
echo "running $playback ..."
"$playback" --benchmark_format=csv 2>/dev/null | awk -F, '
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name); t[name] = $3 }
  END {
    hmac = t["BM_HmacPass"]; dec = t["BM_CbcDecryptPass"]
    printf "\nplayback of 200 MiB from its file (ms): first byte %.0f, last byte %.0f\n", t["BM_PlaybackFirstByte"], t["BM_PlaybackLastByte"]
    printf "  first byte / one HMAC pass (%.0f ms):                   %.2fx\n", hmac, t["BM_PlaybackFirstByte"] / hmac
    printf "  last byte / HMAC pass + decryption pass (%.0f ms):      %.2fx\n", hmac + dec, t["BM_PlaybackLastByte"] / (hmac + dec)
  }'
