// Placeholder bodies while the implementation lands.
#include "wg/config.h"
#include "wg/crypto.h"
#include "wg/errors.h"
#include "wg/handshake.h"
#include "wg/tai64n.h"

namespace orvik::wg {

const Hash& initialChainKey() { static const Hash h{}; return h; }
const Hash& initialHash() { static const Hash h{}; return h; }
Key hmacB2(std::span<const uint8_t>, std::initializer_list<std::span<const uint8_t>>) { return {}; }
kdfOut kdf(std::span<const uint8_t>, std::span<const uint8_t>, int) { return {}; }
Result<> aeadSeal(uint64_t, std::span<const uint8_t>, std::span<const uint8_t>, const Key&, std::span<uint8_t>) { return fail("not yet"); }
Result<size_t> aeadOpen(uint64_t, std::span<const uint8_t>, std::span<const uint8_t>, const Key&, std::span<uint8_t>) { return fail("not yet"); }
Result<std::vector<uint8_t>> aeadSeal(uint64_t, std::span<const uint8_t>, std::span<const uint8_t>, const Key&) { return fail("not yet"); }
Result<std::vector<uint8_t>> aeadOpen(uint64_t, std::span<const uint8_t>, std::span<const uint8_t>, const Key&) { return fail("not yet"); }
Result<Key> generatePrivateKey() { return fail("not yet"); }
Result<PublicKey> publicKey(const Key&) { return fail("not yet"); }
Result<Key> dh(const Key&, std::span<const uint8_t>) { return fail("not yet"); }
void randomBytes(std::span<uint8_t>) {}
Timestamp TimestampSequence::next(Clock::Mono*) { return {}; }
Timestamp encodeTai64n(Clock::Wall) { return {}; }
Timestamp nextTimestamp() { return {}; }
Result<initiation> createInit(const Key&, const PublicKey&, Clock&) { return fail("not yet"); }
Result<keypair> consumeResponse(const handshake&, const Key&, std::span<const uint8_t>, const PublicKey&, const Key&, Clock&) { return fail("not yet"); }
Result<Config> ParseConfig(std::string_view) { return fail("not yet"); }
Result<Key> decodeKey(std::string_view) { return fail("not yet"); }

}  // namespace orvik::wg
