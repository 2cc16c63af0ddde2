/*
 * Reads an update feed, compares its newest version with the running one and reports the result
 * through a presenter. All callers share one check at a time: check hands out the pending future,
 * run awaits readNewest, and readNewest awaits download. Every problem on the way becomes a failed
 * outcome with a text, so callers have a single result type to handle. When the outcome is known,
 * run clears the pending check, presents the result and only then completes the future.
 */
#include "native/linux/update_checker.h"

#include "app/core/log_service.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <utility>

namespace zib::native {

namespace {

using Outcome = UpdateChecker::Outcome;

void checkerLog(const QString& message) {
    hlog(QStringLiteral("[UpdateChecker] ") + message);
}

Outcome failed(QString error) {
    return {Outcome::Status::failed, {}, {}, std::move(error)};
}

// The text names the limit itself, so it has to change together with kMaxFeedBytes.
const QString kTooLarge = QStringLiteral("The update feed is larger than 1 MiB");

} // namespace

struct UpdateChecker::Download {
    QByteArray body;
    QString error; // set when the body is not to be used
};

UpdateChecker::UpdateChecker(std::unique_ptr<UpdatePresenter> presenter, QString currentVersion,
                             std::chrono::milliseconds timeout)
    : _presenter(std::move(presenter))
    , _currentVersion(std::move(currentVersion))
    , _timeout(timeout) {
    _schedule.setTimerType(Qt::VeryCoarseTimer); // a second late is fine
    QObject::connect(&_schedule, &QTimer::timeout, &_schedule, [this] { check(true); });
}

std::optional<QString> UpdateChecker::feedUrlProblem(const QUrl& url) {
    if (!url.isValid()) {
        return QStringLiteral("Not a valid web address");
    }
    // A relative address is valid to QUrl but has no host, and neither does a plain file address;
    // both are refused here.
    if (url.host().isEmpty()) {
        return QStringLiteral("Not an absolute web address: ") + url.toDisplayString();
    }
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https")) {
        return std::nullopt;
    }
    // Plain http only to this machine, where tests serve their feeds; a feed
    // from anywhere else could be changed on its way.
    if (scheme == QLatin1String("http") &&
        (url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("localhost"))) {
        return std::nullopt;
    }
    return QStringLiteral("Update feeds must use https: ") + url.toDisplayString();
}

bool UpdateChecker::setFeedUrl(const QUrl& url) {
    if (feedUrlProblem(url)) {
        return false;
    }
    // A read under way is not affected, since download was given its own copy of the address.
    _feedUrl = url;
    return true;
}

bool UpdateChecker::setScheduledCheckInterval(std::chrono::seconds interval) {
    // The upper limit of 24 days is 2,073,600,000 ms, just below the int maximum of 2,147,483,647;
    // 25 days would exceed it. Setting an interval again restarts the wait from now.
    if (interval < std::chrono::seconds(1) || interval > kMaxCheckInterval) {
        return false;
    }
    _schedule.start(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
    return true;
}

Future<Outcome> UpdateChecker::check(bool inBackground) {
    // Set before the early return, so a user's request that joins a background check still gets
    // its result shown. It stays set until run takes it.
    _foregroundWanted = _foregroundWanted || !inBackground;
    if (_inFlight) {
        return *_inFlight;
    }
    // Kept before the check starts: a check that ends at once clears it.
    Completer<Outcome> done;
    _inFlight = done.future();
    spawn(run(shared_from_this(), done));
    // Taken from done, not from _inFlight, which is already empty if the check ended at once, for
    // example because no feed is set.
    return done.future();
}

// Static, with the owner passed by value: the coroutine keeps its own copy of self, so the checker
// outlives every suspension.
QCoro::Task<void> UpdateChecker::run(std::shared_ptr<UpdateChecker> self, Completer<Outcome> done) {
    const Outcome outcome = co_await self->readNewest();
    // Cleared before presenting, so a check requested from within the presenter starts a new read
    // and does not join this finished one.
    self->_inFlight.reset();
    // Read only now, after the wait, to include foreground requests that joined meanwhile, and
    // reset for the next check.
    self->present(outcome, std::exchange(self->_foregroundWanted, false));
    done.complete(outcome);
}

QCoro::Task<Outcome> UpdateChecker::readNewest() {
    // Parsed before any network use: without a comparable running version the feed could not be
    // judged.
    const std::optional<QVersionNumber> current = parseDottedVersion(_currentVersion);
    if (!current) {
        co_return failed(QStringLiteral("The running version \"") + _currentVersion +
                         QStringLiteral("\" is not a dotted version number"));
    }
    if (_feedUrl.isEmpty()) {
        co_return failed(QStringLiteral("No update feed is set"));
    }
    const Download feed = co_await download(_feedUrl);
    if (!feed.error.isEmpty()) {
        co_return failed(feed.error);
    }
    const AppcastReading reading = readAppcast(feed.body);
    if (!reading.newest) {
        co_return failed(reading.error);
    }
    const AppcastItem& newest = *reading.newest;
    // Versions compare number by number, so 1.10 is newer than 1.9. A feed that lists an equal or
    // older version counts as up to date.
    const auto status =
        newest.version > *current ? Outcome::Status::updateAvailable : Outcome::Status::upToDate;
    co_return Outcome{status, newest.versionText, newest.link, {}};
}

QCoro::Task<UpdateChecker::Download> UpdateChecker::download(QUrl url) {
    QNetworkRequest request(url);
    // Each redirect is checked like the feed address itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("ZIB Host/") + _currentVersion);
    QPointer<QNetworkReply> reply = _network.get(request);
    // Runs on every way out of the coroutine. The reply is held weakly because it may be gone
    // after the wait.
    const auto release = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    // Shared with the signal handlers, which stay connected until the reply is really deleted and
    // may outlast this coroutine.
    auto result = std::make_shared<Download>();
    const auto refuse = [reply, result](const QString& why) {
        // The first reason wins; whatever the abort sets off afterwards cannot replace it.
        if (result->error.isEmpty()) {
            result->error = why;
        }
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, refuse](const QUrl& to) {
        if (const auto problem = feedUrlProblem(to)) {
            refuse(QStringLiteral("The update feed redirected to a refused address: ") + *problem);
        } else {
            emit reply->redirectAllowed();
        }
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse] {
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        // Refuses early when the server announces too large a body. Without a stated length, the
        // count kept while reading enforces the limit.
        if (known && length > kMaxFeedBytes) {
            refuse(kTooLarge);
        }
    });
    // Read as it arrives, so that no more than the limit is ever held.
    const auto take = [reply, result, refuse] {
        // Asks for one byte more than the limit at most: a body of exactly 1,048,576 bytes is
        // accepted, and the 1,048,577th byte proves it too large.
        result->body += reply->read(kMaxFeedBytes + 1 - result->body.size());
        if (result->body.size() > kMaxFeedBytes) {
            refuse(kTooLarge);
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);

    // One time limit spans the whole request, redirects and body included; false means it ran out.
    const bool finished = co_await qCoro(reply.data()).waitForFinished(_timeout);
    if (!reply) {
        co_return Download{{}, QStringLiteral("The update feed's request was cut")};
    }
    if (!finished) {
        reply->abort();
        co_return Download{{}, QStringLiteral("The update feed did not answer in time")};
    }
    if (result->error.isEmpty()) {
        take(); // what arrived with the end
    }
    // Checked before the reply's own error, since a refusal aborts the reply and its error would
    // then only say that the request was cancelled.
    if (!result->error.isEmpty()) {
        co_return Download{{}, result->error};
    }
    // 0: no HTTP answer at all.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before the general error so that the user sees the HTTP number, for example 404.
    if (status != 0 && status != 200) {
        co_return Download{{}, QStringLiteral("The update feed answered HTTP ") + QString::number(status)};
    }
    if (reply->error() != QNetworkReply::NoError) {
        co_return Download{{}, QStringLiteral("Could not read the update feed: ") + reply->errorString()};
    }
    co_return std::move(*result);
}

void UpdateChecker::present(const Outcome& outcome, bool foreground) {
    switch (outcome.status) {
    case Outcome::Status::updateAvailable: {
        checkerLog(QStringLiteral("Version ") + outcome.version + QStringLiteral(" is available (running ") +
                   _currentVersion + QLatin1Char(')'));
        // The key comes from the parsed version, not from the feed's text, so the set compares
        // versions.
        const QString key = parseDottedVersion(outcome.version)->toString();
        if (foreground || !_offered.contains(key)) {
            // Foreground offers are remembered too: once the user has seen a version, scheduled
            // checks stay quiet about it, while a foreground check shows it again.
            _offered.insert(key);
            _presenter->showUpdateAvailable({outcome.version, _currentVersion, outcome.link});
        }
        break;
    }
    case Outcome::Status::upToDate:
        checkerLog(QStringLiteral("Up to date (running ") + _currentVersion +
                   QStringLiteral(", newest listed ") + outcome.version + QLatin1Char(')'));
        // A background check leaves only the log line here; the same goes for failures below.
        if (foreground) {
            _presenter->showUpToDate(_currentVersion);
        }
        break;
    case Outcome::Status::failed:
        checkerLog(QStringLiteral("Check failed: ") + outcome.error);
        if (foreground) {
            _presenter->showCheckFailed(outcome.error);
        }
        break;
    }
}

} // namespace zib::native
