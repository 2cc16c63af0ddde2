// The browser's side of the interoperability test: answers the host's offer
// with the browser's own WebRTC stack, greets and echoes on every data channel
// the host opens, and shows the host's video in a <video> element.
//
// The test drives it over DevTools: it calls the functions of `answerer` with
// Runtime.evaluate and hears back through the binding named by `reportTo`,
// which the test installs before it loads this script. Every report is one
// JSON text {"event": ..., ...}:
//   candidate        {candidate: {candidate, sdpMid, sdpMLineIndex} or null at the end}
//   connection       {state}              the peer connection's state
//   channel          {label, ordered, maxRetransmits, maxPacketLifeTime, protocol, negotiated}
//   open / close     {label}
//   text             {label, text}        a text message arrived (and was echoed)
//   binary           {label, base64}      a binary message arrived (and was echoed)
//   track            {kind}
'use strict';

window.answerer = (() => {
    const reportTo = window.zibReport;
    const report = (event) => reportTo(JSON.stringify(event));

    let pc = null;
    const channels = new Map();
    let video = null;
    let presentedFrames = 0;

    const toBase64 = (bytes) => btoa(String.fromCharCode(...bytes));

    function settings(channel) {
        return {
            label: channel.label,
            ordered: channel.ordered,
            maxRetransmits: channel.maxRetransmits,
            maxPacketLifeTime: channel.maxPacketLifeTime,
            protocol: channel.protocol,
            negotiated: channel.negotiated,
        };
    }

    // Text is echoed with "echo:" in front; binary comes back unchanged.
    function onMessage(channel, data) {
        if (typeof data === 'string') {
            report({event: 'text', label: channel.label, text: data});
            channel.send('echo:' + data);
        } else {
            report({event: 'binary', label: channel.label, base64: toBase64(new Uint8Array(data))});
            channel.send(data);
        }
    }

    function adopt(channel) {
        channel.binaryType = 'arraybuffer';
        channels.set(channel.label, channel);
        report({event: 'channel', ...settings(channel)});
        let greeted = false;
        const greet = () => {
            if (!greeted && channel.readyState === 'open') {
                greeted = true;
                report({event: 'open', label: channel.label});
                channel.send('hello from the browser on ' + channel.label);
            }
        };
        channel.onopen = greet;
        channel.onmessage = (event) => onMessage(channel, event.data);
        channel.onclose = () => report({event: 'close', label: channel.label});
        greet();
    }

    function show(stream) {
        video = document.createElement('video');
        video.muted = true;
        video.autoplay = true;
        video.playsInline = true;
        document.body.appendChild(video);
        const count = () => {
            presentedFrames++;
            video.requestVideoFrameCallback(count);
        };
        video.requestVideoFrameCallback(count);
        video.srcObject = stream;
        video.play().catch((error) => console.warn('video.play: ' + error));
    }

    // Answers an offer; returns the answer's SDP. Candidates follow as reports.
    async function answer(offerSdp) {
        pc = new RTCPeerConnection({iceServers: []});
        pc.onicecandidate = (event) =>
            report({event: 'candidate', candidate: event.candidate ? event.candidate.toJSON() : null});
        pc.onconnectionstatechange = () => report({event: 'connection', state: pc.connectionState});
        pc.ondatachannel = (event) => adopt(event.channel);
        pc.ontrack = (event) => {
            report({event: 'track', kind: event.track.kind});
            if (event.track.kind === 'video') {
                show(event.streams[0] || new MediaStream([event.track]));
            }
        };
        await pc.setRemoteDescription({type: 'offer', sdp: offerSdp});
        await pc.setLocalDescription(await pc.createAnswer());
        return pc.localDescription.sdp;
    }

    async function addCandidate(candidate) {
        await pc.addIceCandidate(candidate);
    }

    // What the browser decoded of the host's video so far, and with which codec.
    async function videoStats() {
        const result = {framesDecoded: 0, presentedFrames, width: 0, height: 0, codec: '', fmtp: ''};
        if (!pc) {
            return result;
        }
        const stats = await pc.getStats();
        stats.forEach((entry) => {
            if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
                result.framesDecoded = entry.framesDecoded || 0;
                result.width = entry.frameWidth || 0;
                result.height = entry.frameHeight || 0;
                const codec = entry.codecId && stats.get(entry.codecId);
                if (codec) {
                    result.codec = codec.mimeType;
                    result.fmtp = codec.sdpFmtpLine || '';
                }
            }
        });
        return result;
    }

    function close() {
        channels.forEach((channel) => channel.close());
        if (pc) {
            pc.close();
        }
    }

    return {answer, addCandidate, videoStats, close};
})();
