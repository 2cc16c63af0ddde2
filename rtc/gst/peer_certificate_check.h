#pragma once

#include "rtc/gst/dtls_fingerprint.h"

#include <atomic>
#include <functional>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Proves that the DTLS peer of a GstPeerConnection owns the certificate its
// remote description names. webrtcbin itself accepts any certificate, so a
// peer that replays someone else's description could otherwise finish the
// handshake with a certificate of its own.
//
// watch() follows the DTLS decoders and encoders webrtcbin creates inside the
// pipeline. The decoder reports the peer's certificate on its streaming thread
// while the handshake is still running, before any application data or media
// key exists; the check compares it there with the fingerprints of the remote
// description. On a match the peer is verified; otherwise every further packet
// in and out of that DTLS transport is dropped at once and onRejected runs (on
// that streaming thread) with the reason. State is readable from any thread.
// Shared by the connection and the signal handlers, which keep it alive.
namespace zib::rtc::gst {

class PeerCertificateCheck : public std::enable_shared_from_this<PeerCertificateCheck> {
public:
    enum class State { Pending, Verified, Rejected };

    PeerCertificateCheck() = default;
    PeerCertificateCheck(const PeerCertificateCheck&) = delete;
    PeerCertificateCheck& operator=(const PeerCertificateCheck&) = delete;

    // Before the pipeline starts: follows the DTLS elements added below it.
    void watch(GstElement* pipeline);
    // The fingerprints of the remote description just applied. A peer already
    // verified is checked again against them.
    void expect(std::vector<DtlsFingerprint> fingerprints);
    void setOnRejected(std::function<void(const std::string& reason)> handler);

    State state() const { return _state.load(); }
    bool verified() const { return state() == State::Verified; }

private:
    static void onDeepElementAdded(GstBin* bin, GstBin* subBin, GstElement* element, gpointer data);
    static void onPeerCertificate(GObject* decoder, GParamSpec* spec, gpointer data);
    void follow(GstElement* element);
    void followOne(GstElement* element);
    void check(const std::string& pem);
    void reject(const std::string& reason);
    void dropEverything();

    // A DTLS element, held weakly: the pipeline owns it, and a strong
    // reference from here would keep its signal handlers, and so this check,
    // alive in a cycle.
    struct WeakElement {
        explicit WeakElement(GstElement* element) { g_weak_ref_init(&ref, element); }
        ~WeakElement() { g_weak_ref_clear(&ref); }
        WeakElement(const WeakElement&) = delete;
        WeakElement& operator=(const WeakElement&) = delete;
        GWeakRef ref;
        bool decoder = false;
    };

    mutable std::mutex _mutex;
    std::vector<DtlsFingerprint> _expected;
    std::string _peerCertificate;
    std::vector<std::unique_ptr<WeakElement>> _elements;
    std::function<void(const std::string&)> _onRejected;
    std::atomic<State> _state{State::Pending};
};

} // namespace zib::rtc::gst
