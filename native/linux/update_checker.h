#pragma once

#include "async/future.h"
#include "native/linux/appcast.h"

#include <QNetworkAccessManager>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

// Checks the update feed for a newer version of the host and tells the user.
// It only tells: installing is the package manager's job, so nothing is
// downloaded but the feed. Used by the auto-update plug-in; main thread only.
namespace zib::native {

// A newer version the feed offers.
struct UpdateOffer {
    QString version;
    QString currentVersion;
    QUrl link; // http or https
};

// Shows a check's result to the user.
class UpdatePresenter {
public:
    virtual ~UpdatePresenter() = default;

    virtual void showUpdateAvailable(const UpdateOffer& offer) = 0;
    virtual void showUpToDate(const QString& currentVersion) = 0;
    virtual void showCheckFailed(const QString& reason) = 0;
};

// Reads the feed (bounded in size and time, one read at a time), compares its
// newest version with the running one and presents the result: a check the
// user asked for shows every result, a scheduled (background) check only a
// newer version, and each version at most once per run. Checks run when asked
// and on a repeating schedule. Create it with make_shared: a check in flight
// keeps it alive until the check ends.
class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
public:
    static constexpr qint64 kMaxFeedBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds kCheckTimeout{30'000};
    static constexpr int kMaxRedirects = 5;
    // QTimer counts milliseconds in an int: 24 days is the longest schedule.
    static constexpr std::chrono::seconds kMaxCheckInterval{24 * 24 * 3600};

    struct Outcome {
        enum class Status { updateAvailable, upToDate, failed };
        Status status = Status::failed;
        QString version; // the newest version the feed lists (not when failed)
        QUrl link;       // its link
        QString error;   // failed only
    };

    // currentVersion is the running version (dotted); timeout bounds each
    // read of the feed, redirects included.
    UpdateChecker(std::unique_ptr<UpdatePresenter> presenter, QString currentVersion,
                  std::chrono::milliseconds timeout = kCheckTimeout);

    // Why url cannot be an update feed, nullopt when it can: only https
    // addresses, plus plain http to this machine's loopback name or address
    // (tests serve their feeds there).
    static std::optional<QString> feedUrlProblem(const QUrl& url);

    // The feed to read. False (and the feed unchanged) for one that
    // feedUrlProblem refuses.
    bool setFeedUrl(const QUrl& url);
    // Checks in the background every interval, the first one interval from
    // now; an interval outside 1 s to kMaxCheckInterval is refused (false).
    bool setScheduledCheckInterval(std::chrono::seconds interval);

    // Checks now. A check asked while one is running joins it (no second read
    // of the feed); a foreground request makes the running check a
    // foreground one. The outcome never fails.
    Future<Outcome> check(bool inBackground);

private:
    struct Download;

    static QCoro::Task<void> run(std::shared_ptr<UpdateChecker> self, Completer<Outcome> done);
    QCoro::Task<Outcome> readNewest();
    QCoro::Task<Download> download(QUrl url);
    void present(const Outcome& outcome, bool foreground);

    std::unique_ptr<UpdatePresenter> _presenter;
    QString _currentVersion;
    std::chrono::milliseconds _timeout;
    QUrl _feedUrl;
    QNetworkAccessManager _network;
    QTimer _schedule;
    std::optional<Future<Outcome>> _inFlight;
    bool _foregroundWanted = false;
    QSet<QString> _offered; // normalised versions shown this run
};

} // namespace zib::native
