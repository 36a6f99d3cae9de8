#pragma once
// Configuration the intake fuzz target runs with; the seed generator encrypts
// and signs its sample bodies with the same values so decryption and the
// token check are reached from the start.

namespace fuzzkeys {
inline constexpr const char* kEncryptKey = "fuzz-encrypt-key";
inline constexpr const char* kToken = "fuzz-verification-token";
} // namespace fuzzkeys
