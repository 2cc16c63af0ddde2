// The browser's side of the interoperability test: answers the host's offer
// with the browser's own WebRTC stack, echoes on every data channel the host
// opens, and shows the host's video in a <video> element.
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
    let chunkedLabels = new Set();
    let echo = true;
    const partial = new Map(); // msgId -> {total, pieces, received}

    // Pieces of at most this many UTF-16 units stay below the receiver's
    // payload limit in UTF-8, whatever the characters.
    const kChunkUnits = 4000;

    const toBase64 = (bytes) => btoa(String.fromCharCode(...bytes));

    function sendText(channel, text) {
        if (!chunkedLabels.has(channel.label)) {
            channel.send(text);
            return;
        }
        const pieces = [];
        for (let start = 0; start < text.length || pieces.length === 0;) {
            let end = Math.min(start + kChunkUnits, text.length);
            const last = text.charCodeAt(end - 1);
            if (end < text.length && last >= 0xd800 && last <= 0xdbff) {
                end--; // keep a surrogate pair together
            }
            pieces.push(text.slice(start, end));
            start = end;
        }
        // crypto.randomUUID needs a secure context, which about:blank is not.
        const msgId = Math.random().toString(16).slice(2, 10).padEnd(8, '0');
        pieces.forEach((payload, index) =>
            channel.send(JSON.stringify({msgId, index, total: pieces.length, payload})));
    }

    // The whole message a text frame completes, or null while it is incomplete.
    function receiveText(channel, data) {
        if (!chunkedLabels.has(channel.label)) {
            return data;
        }
        const {msgId, index, total, payload} = JSON.parse(data);
        if (total === 1) {
            return payload;
        }
        const message = partial.get(msgId) || {total, pieces: new Array(total), received: 0};
        partial.set(msgId, message);
        if (message.pieces[index] === undefined) {
            message.pieces[index] = payload;
            message.received++;
        }
        if (message.received < total) {
            return null;
        }
        partial.delete(msgId);
        return message.pieces.join('');
    }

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
            const text = receiveText(channel, data);
            if (text !== null) {
                report({event: 'text', label: channel.label, text});
                if (echo) {
                    sendText(channel, 'echo:' + text);
                }
            }
        } else {
            report({event: 'binary', label: channel.label, base64: toBase64(new Uint8Array(data))});
            if (echo) {
                channel.send(data);
            }
        }
    }

    function adopt(channel) {
        channel.binaryType = 'arraybuffer';
        channels.set(channel.label, channel);
        report({event: 'channel', ...settings(channel)});
        let opened = false;
        const announce = () => {
            if (!opened && channel.readyState === 'open') {
                opened = true;
                report({event: 'open', label: channel.label});
            }
        };
        channel.onopen = announce;
        channel.onmessage = (event) => onMessage(channel, event.data);
        // A channel of an earlier connection reports nothing.
        channel.onclose = () => {
            if (channels.get(channel.label) === channel) {
                report({event: 'close', label: channel.label});
            }
        };
        announce();
    }

    function show(stream) {
        video = document.createElement('video');
        video.muted = true;
        video.autoplay = true;
        video.playsInline = true;
        document.body.appendChild(video);
        let first = true;
        const count = () => {
            presentedFrames++;
            if (first) {
                first = false;
                report({event: 'frame'});
            }
            video.requestVideoFrameCallback(count);
        };
        video.requestVideoFrameCallback(count);
        video.srcObject = stream;
        video.play().catch((error) => console.warn('video.play: ' + error));
    }

    // Answers an offer on a new peer connection, which replaces the current
    // one; returns the answer's SDP. Candidates follow as reports.
    // options.chunked: labels of the channels that speak chunk envelopes;
    // options.echo: false for a phone that does not echo.
    async function answer(offerSdp, options = {}) {
        chunkedLabels = new Set(options.chunked || []);
        echo = options.echo !== false;
        const peer = new RTCPeerConnection({iceServers: []});
        pc = peer;
        channels.clear();
        const current = (handler) => (event) => {
            if (pc === peer) {
                handler(event);
            }
        };
        peer.onicecandidate = current((event) =>
            report({event: 'candidate', candidate: event.candidate ? event.candidate.toJSON() : null}));
        peer.onconnectionstatechange = current(() => report({event: 'connection', state: peer.connectionState}));
        peer.ondatachannel = current((event) => adopt(event.channel));
        peer.ontrack = current((event) => {
            report({event: 'track', kind: event.track.kind});
            if (event.track.kind === 'video') {
                show(event.streams[0] || new MediaStream([event.track]));
            }
        });
        await peer.setRemoteDescription({type: 'offer', sdp: offerSdp});
        await peer.setLocalDescription(await peer.createAnswer());
        return peer.localDescription.sdp;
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

    // The colour of the shown picture at each [x, y], given as fractions of
    // its width and height: [[r, g, b], ...]; empty before the first picture.
    function sampleColours(points) {
        if (!video || !video.videoWidth) {
            return [];
        }
        const canvas = document.createElement('canvas');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const context = canvas.getContext('2d');
        context.drawImage(video, 0, 0);
        return points.map(([x, y]) => Array.from(
            context.getImageData(Math.floor(x * canvas.width), Math.floor(y * canvas.height), 1, 1).data.slice(0, 3)));
    }

    // Sends text on the current connection's channel label (in chunk
    // envelopes where the channel speaks them); false when it is not open.
    function send(label, text) {
        const channel = channels.get(label);
        if (!channel || channel.readyState !== 'open') {
            return false;
        }
        sendText(channel, text);
        return true;
    }

    // What an app going to the background does: the connection closes at
    // once, without closing its channels first.
    function close() {
        if (pc) {
            pc.close();
        }
    }

    return {answer, addCandidate, videoStats, sampleColours, send, close};
})();
