#pragma once

#include "app/models/paired_client.h"
#include "protocol/envelope.h"

#include <functional>

namespace zib {

using PairedClientLookup = std::function<std::optional<PairedClient>(const QString& deviceId)>;

// The host's side of the envelope check: the same check, with the sender's
// key taken from its paired-device record.
std::optional<nlohmann::json> authenticateSignalingEnvelope(const nlohmann::json& envelope,
                                                            const PairedClientLookup& lookup,
                                                            const QString& localDeviceId,
                                                            const protocol::EnvelopeRejection& reject,
                                                            const protocol::EnvelopeVerifier& verify);

} // namespace zib
