/*
 * Turns graphics commands into stored images, placements and replies. handle() parses a command,
 * joins data spread over several, and passes a finished transmission to complete(), which refuses
 * what it cannot take and gives the rest to decode(). The decoder's answer reaches finish(), which
 * looks up the entry by ticket, stores the pixels and replies. An entry stays in _decodes until
 * its answer arrives, even when the result is no longer wanted, and hostBytes holds the pixel
 * total that the terminals share.
 */
#include "terminal/terminal_graphics.h"

#include "terminal/terminal_engine.h"

#include <QList>
#include <algorithm>

namespace zib::terminal {

namespace {

constexpr int kPngFormat = 100;

struct Control {
    char action = 't';
    int format = 32;
    char medium = 'd';
    std::uint32_t id = 0;
    bool more = false;
    int quiet = 0;
};

// "a=T,f=100,i=7,m=1" (the part before ';'); unknown keys are ignored.
Control parseControl(const QByteArray& text) {
    Control control;
    for (const QByteArray& pair : text.split(',')) {
        // Three characters at least mean that value is not empty, so value[0] below is valid; a
        // bare a= is skipped and keeps the default.
        if (pair.size() < 3 || pair[1] != '=') {
            continue;
        }
        const QByteArray value = pair.mid(2);
        switch (pair[0]) {
        case 'a':
            control.action = value[0];
            break;
        case 'f':
            control.format = value.toInt();
            break;
        case 't':
            control.medium = value[0];
            break;
        case 'i':
            control.id = value.toUInt();
            break;
        case 'm':
            control.more = value == "1";
            break;
        case 'q':
            control.quiet = value.toInt();
            break;
        default:
            break;
        }
    }
    return control;
}

// Decoded pixels kept by every terminal of the process.
qsizetype hostBytes = 0;

} // namespace

TerminalGraphics::TerminalGraphics(Reply reply)
    : _reply(std::move(reply)) {}

TerminalGraphics::~TerminalGraphics() {
    // The process total outlives this terminal, so its share must be given back or the others
    // would lose that room for good.
    hostBytes -= _imageBytes;
}

qsizetype TerminalGraphics::hostImageBytes() {
    return hostBytes;
}

void TerminalGraphics::handle(const QByteArray& payload, int row, int column) {
    if (!payload.startsWith('G')) {
        return;
    }
    const qsizetype separator = payload.indexOf(';');
    // For Ga=T;AAAA the separator is at 4, so mid(1, 3) gives a=T and the data starts at 5.
    // Without a separator, length -1 takes the rest.
    const Control control = parseControl(payload.mid(1, separator < 0 ? -1 : separator - 1));
    const QByteArray data = separator < 0 ? QByteArray() : payload.mid(separator + 1);

    if (_pending) {
        // A continuation: only m (and q) count.
        Transmission& t = *_pending;
        // Past the limit the text is freed but the flag stays, so a later short piece is not taken
        // for the whole image. The refusal waits for the last command.
        if (t.data.size() + data.size() > kMaxTransmissionBytes) {
            t.overflow = true;
            t.data.clear();
        } else if (!t.overflow) {
            t.data += data;
        }
        if (control.more) {
            return;
        }
        const Transmission finished = std::move(*_pending);
        // Emptied first, so the next command is read as a new one. The position used is the
        // cursor's at this last command, not at the first.
        _pending.reset();
        complete(finished, row, column);
        return;
    }
    switch (control.action) {
    case 't':
    case 'T':
    case 'q': {
        Transmission t{control.action, control.format, control.medium, control.id, control.quiet, data};
        if (control.more) {
            _pending = std::move(t);
            return;
        }
        complete(t, row, column);
        return;
    }
    case 'p':
        if (isKnown(control.id)) {
            place(control.id, row, column);
            reply(control.id, control.quiet, true, "OK");
        } else {
            reply(control.id, control.quiet, false, "ENOENT:no such image");
        }
        return;
    case 'd':
        _placements.clear();
        return;
    default:
        return;
    }
}

// Each check returns before decode(), so a refused transmission neither supersedes an earlier one
// nor leaves a placement.
void TerminalGraphics::complete(const Transmission& t, int row, int column) {
    if (t.format != kPngFormat || t.medium != 'd') {
        return reply(t.id, t.quiet, false, "EINVAL:only PNG data sent directly is supported");
    }
    if (t.overflow) {
        return reply(t.id, t.quiet, false, "EFBIG:image data too large");
    }
    const auto bytes = QByteArray::fromBase64Encoding(t.data, QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) {
        return reply(t.id, t.quiet, false, "EINVAL:bad base64 data");
    }
    if (!TerminalEngine::pngDecoder()) {
        return reply(t.id, t.quiet, false, "EBADPNG:cannot decode the image");
    }
    if (_decodes.size() >= kMaxDecodes || _decodeBytes + bytes.decoded.size() > kMaxDecodeBytes) {
        return reply(t.id, t.quiet, false, "EBUSY:too many images waiting to be decoded");
    }
    decode(t, bytes.decoded, row, column);
}

// The image is placed at once, where the cursor is now, and taken away again
// if it cannot be decoded; a put naming the id in the meantime finds it.
void TerminalGraphics::decode(const Transmission& t, const QByteArray& png, int row, int column) {
    // The latest transmission for an id wins, whatever order the decoder answers in: if A and then
    // B are sent for id 7 and B ends first, A is discarded instead of replacing B. Queries store
    // nothing, so they neither supersede nor are superseded here.
    if (t.action != 'q') {
        for (auto& [ticket, earlier] : _decodes) {
            earlier.superseded = earlier.superseded || (earlier.id == t.id && earlier.action != 'q');
        }
    }
    const std::uint64_t ticket = _nextTicket++;
    _decodes.emplace(ticket, Decode{t.action, t.id, t.quiet, png.size(), false, std::nullopt});
    _decodeBytes += png.size();
    if (t.action == 'T') {
        place(t.id, row, column);
    }
    const DecodedImage answer = TerminalEngine::pngDecoder()(png);
    // finish() reads the answer from the entry, so it must be there before the listener is
    // attached.
    _decodes.at(ticket).image = answer;
    // The listener holds no copy of the future (the decode keeps it): a
    // decoder that never answers would otherwise keep its state alive for ever.
    answer.onComplete([this, alive = std::weak_ptr(_alive), ticket] {
        if (!alive.expired()) {
            finish(ticket);
        }
    });
}

void TerminalGraphics::finish(std::uint64_t ticket) {
    // With the entry taken out, isKnown() below no longer counts this decode; the node keeps d
    // valid.
    const auto node = _decodes.extract(ticket);
    const Decode& d = node.mapped();
    const std::optional<TerminalImage> image =
        d.image->hasError() ? std::nullopt : d.image->result();
    _decodeBytes -= d.pngBytes;
    if (d.superseded) {
        return;
    }
    // A query counts as stored without keeping anything. A failed decode skips store(), so an
    // older image under the id survives with its placements. A refused store() has already removed
    // that image, and the placements go too.
    const bool stored = image && (d.action == 'q' || store(d.id, *image));
    if (!stored && !isKnown(d.id)) {
        std::erase_if(_placements, [&](const Placement& p) { return p.imageId == d.id; });
    }
    if (!image) {
        return reply(d.id, d.quiet, false, "EBADPNG:cannot decode the image");
    }
    if (!stored) {
        return reply(d.id, d.quiet, false, "ENOSPC:no room left for images");
    }
    reply(d.id, d.quiet, true, "OK");
}

// Older images make room for a new one, within this terminal's budget and
// the process's; the new one is refused when that is not enough.
bool TerminalGraphics::store(std::uint32_t id, TerminalImage image) {
    if (const auto same = std::find_if(_images.begin(), _images.end(), [id](const auto& s) { return s.id == id; });
        same != _images.end()) {
        eraseImage(same);
    }
    const qsizetype size = image.rgba.size();
    // The front is the oldest. With three images of 20 MiB and a new one of 30, the sums 90 and 70
    // exceed 64 MiB, so two are dropped and 50 remains. Other terminals' pixels cannot be evicted
    // here, so fits() may still fail afterwards.
    while (!_images.empty() && (_images.size() >= kMaxImages || !fits(size))) {
        eraseImage(_images.begin());
    }
    if (!fits(size)) {
        return false;
    }
    _images.push_back({id, std::move(image)});
    _imageBytes += size;
    hostBytes += size;
    return true;
}

bool TerminalGraphics::fits(qsizetype bytes) const {
    return _imageBytes + bytes <= kMaxImageBytes && hostBytes + bytes <= kMaxHostImageBytes;
}

void TerminalGraphics::eraseImage(std::vector<StoredImage>::iterator image) {
    _imageBytes -= image->image.rgba.size();
    hostBytes -= image->image.rgba.size();
    _images.erase(image);
}

bool TerminalGraphics::isKnown(std::uint32_t id) const {
    return std::any_of(_images.begin(), _images.end(), [id](const auto& s) { return s.id == id; }) ||
           std::any_of(_decodes.begin(), _decodes.end(), [id](const auto& entry) {
               // Neither a query nor a superseded decode will become an image, so a put must not
               // find its id through them.
               return entry.second.id == id && entry.second.action != 'q' && !entry.second.superseded;
           });
}

void TerminalGraphics::place(std::uint32_t id, int row, int column) {
    if (_placements.size() >= kMaxPlacements) {
        _placements.erase(_placements.begin());
    }
    _placements.push_back({id, row, column});
}

void TerminalGraphics::reply(std::uint32_t id, int quiet, bool ok, const QByteArray& message) const {
    // A quiet of 1 drops the OK replies, 2 or more the errors as well.
    if (id == 0 || (ok && quiet >= 1) || quiet >= 2 || !_reply) {
        return;
    }
    _reply("\x1b_Gi=" + QByteArray::number(id) + ';' + message + "\x1b\\");
}

void TerminalGraphics::clear() {
    _pending.reset();
    hostBytes -= _imageBytes;
    _imageBytes = 0;
    _images.clear();
    _placements.clear();
    for (auto& [ticket, d] : _decodes) {
        // Marked, not erased: finish() will still extract each entry by its ticket and needs to
        // find it.
        d.superseded = true;
    }
}

} // namespace zib::terminal
