#pragma once
// The public key of this build folder's bundle manifest, compiled in by the
// build (library virelant_bundle_key), and the process-wide verifier that
// trusts it.
#include "platform/code_signature/code_signature.hpp"

namespace virelant::platform::code_signature {

const PublicKey& bundle_public_key();
CodeVerifier& bundle_code_verifier();

}  // namespace virelant::platform::code_signature
