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

QByteArray reply(std::uint32_t id, int quiet, bool ok, const QByteArray& message) {
    if (id == 0 || (ok && quiet >= 1) || quiet >= 2) {
        return {};
    }
    return "\x1b_Gi=" + QByteArray::number(id) + ';' + message + "\x1b\\";
}

} // namespace

QByteArray TerminalGraphics::handle(const QByteArray& payload, int row, int column) {
    if (!payload.startsWith('G')) {
        return {};
    }
    const qsizetype separator = payload.indexOf(';');
    const Control control = parseControl(payload.mid(1, separator < 0 ? -1 : separator - 1));
    const QByteArray data = separator < 0 ? QByteArray() : payload.mid(separator + 1);

    if (_pending) {
        // A continuation: only m (and q) count.
        Transmission& t = *_pending;
        if (t.data.size() + data.size() > kMaxTransmissionBytes) {
            t.overflow = true;
            t.data.clear();
        } else if (!t.overflow) {
            t.data += data;
        }
        if (control.more) {
            return {};
        }
        Transmission finished = std::move(*_pending);
        _pending.reset();
        return complete(finished, row, column);
    }
    switch (control.action) {
    case 't':
    case 'T':
    case 'q': {
        Transmission t{control.action, control.format, control.medium, control.id, control.quiet, data};
        if (control.more) {
            _pending = std::move(t);
            return {};
        }
        return complete(t, row, column);
    }
    case 'p':
        if (std::any_of(_images.begin(), _images.end(), [&](const auto& s) { return s.id == control.id; })) {
            place(control.id, row, column);
            return reply(control.id, control.quiet, true, "OK");
        }
        return reply(control.id, control.quiet, false, "ENOENT:no such image");
    case 'd':
        _placements.clear();
        return {};
    default:
        return {};
    }
}

QByteArray TerminalGraphics::complete(Transmission& t, int row, int column) {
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
    const PngDecoder& decoder = TerminalEngine::pngDecoder();
    auto image = decoder ? decoder(*bytes) : std::nullopt;
    if (!image) {
        return reply(t.id, t.quiet, false, "EBADPNG:cannot decode the image");
    }
    if (t.action != 'q') {
        store(t.id, std::move(*image));
        if (t.action == 'T') {
            place(t.id, row, column);
        }
    }
    return reply(t.id, t.quiet, true, "OK");
}

void TerminalGraphics::store(std::uint32_t id, TerminalImage image) {
    std::erase_if(_images, [id](const auto& s) { return s.id == id; });
    if (_images.size() >= kMaxImages) {
        _images.erase(_images.begin());
    }
    _images.push_back({id, std::move(image)});
}

void TerminalGraphics::place(std::uint32_t id, int row, int column) {
    if (_placements.size() >= kMaxPlacements) {
        _placements.erase(_placements.begin());
    }
    _placements.push_back({id, row, column});
}

void TerminalGraphics::clear() {
    _pending.reset();
    _images.clear();
    _placements.clear();
}

} // namespace zib::terminal
