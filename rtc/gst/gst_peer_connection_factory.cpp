/*
 * Puts GstPeerConnection behind the PeerConnectionFactory interface and supplies the shared
 * factory object; both factory methods call ensureInitialized() before they go on to the other
 * GStreamer code.
 */
#include "rtc/gst/gst_peer_connection_factory.h"

#include "rtc/gst/gst_media.h"
#include "rtc/gst/gst_peer_connection.h"
#include "rtc/gst/gst_runtime.h"
#include "rtc/webrtc.h"

namespace zib::rtc {
namespace gst {

std::shared_ptr<PeerConnection> GstPeerConnectionFactory::createPeerConnection(nlohmann::json configuration) {
    ensureInitialized();
    return GstPeerConnection::create(configuration);
}

std::vector<RtpCodecCapability> GstPeerConnectionFactory::senderCapabilities(const std::string& kind) const {
    ensureInitialized();
    return sendCapabilities(kind);
}

} // namespace gst

PeerConnectionFactory& defaultPeerConnectionFactory() {
    // Built on the first call, which C++ makes safe against concurrent callers.
    static gst::GstPeerConnectionFactory factory;
    return factory;
}

} // namespace zib::rtc
