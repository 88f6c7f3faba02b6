#pragma once
// The updater checks its downloads with the shared minisign verifier.

#include "base/minisign.hpp"

namespace tavix::updater {

using minisign::MinisignPublicKey;
using minisign::MinisignSignature;
using minisign::parse_public_key;
using minisign::parse_signature;
using minisign::verify;

}  // namespace tavix::updater
