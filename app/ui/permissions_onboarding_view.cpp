/*
 * Turns the answers of a permission check into check marks and an enabled or disabled "Continue"
 * button. checkPermissions() alone updates the rows once they are built; it runs at construction,
 * on each timer tick and after a request made through grant(). Both are coroutines that can
 * outlast the view, so they copy what they need before waiting and test a weak copy of _alive
 * before touching members again. The view reaches the permissions service only through the
 * functions in its Environment.
 */
#include "app/ui/permissions_onboarding_view.h"

#include "app/desktop/permissions_service.h"
#include "app/ui/app_theme.h"
#include "async/future.h"

#include <QCoro/QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace zib {

namespace {
constexpr int kRowIconSize = 28;
constexpr int kCheckSize = 20;
const QColor kGranted = AppTheme::streaming;
} // namespace

PermissionRow::PermissionRow(SymbolIcon icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(new SymbolIconLabel(icon, AppTheme::accent, kRowIconSize, this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    auto* detail = new QLabel(subtitle, this);
    detail->setTextFormat(Qt::PlainText);
    detail->setProperty(AppTheme::secondaryLabel, true);
    texts->addWidget(heading);
    texts->addWidget(detail);
    layout->addLayout(texts, 1);
    // The check mark takes the button's place: the row keeps its height.
    _end = new QStackedWidget(this);
    _grant = new QPushButton(QStringLiteral("Grant"), _end);
    auto* granted = new QWidget(_end);
    auto* centred = new QHBoxLayout(granted);
    centred->setContentsMargins(0, 0, 0, 0);
    _check = new SymbolIconLabel(SymbolIcon::check, kGranted, kCheckSize, granted);
    // The symbol has no text of its own, so this name is what a screen reader can announce.
    _check->setAccessibleName(QStringLiteral("Granted"));
    centred->addWidget(_check, 0, Qt::AlignRight | Qt::AlignVCenter);
    _end->addWidget(_grant);
    _end->addWidget(granted);
    // Fixing the width as well keeps the text column from moving when the page changes.
    _end->setFixedSize(_grant->sizeHint());
    layout->addWidget(_end);
    connect(_grant, &QPushButton::clicked, this, &PermissionRow::grantRequested);
    setGranted(false);
}

void PermissionRow::setGranted(bool granted) {
    _granted = granted;
    // The page numbers follow the order of the addWidget() calls in the constructor: 0 is the
    // button, 1 the check mark.
    _end->setCurrentIndex(granted ? 1 : 0);
}

// Each function looks up the shared service when it is called, not here, and passes the service's
// task on for the caller to await.
PermissionsOnboardingView::Environment PermissionsOnboardingView::productionEnvironment() {
    Environment environment;
    environment.check = [] { return PermissionsService::shared().checkAll(); };
    environment.requestScreenRecording = [] { return PermissionsService::shared().requestScreenRecording(); };
    environment.requestAccessibility = [] { return PermissionsService::shared().requestAccessibility(); };
    return environment;
}

PermissionsOnboardingView::PermissionsOnboardingView(Environment environment,
                                                     std::function<void()> onComplete, QWidget* parent)
    : OnboardingScreen(QStringLiteral("Welcome to ZIB Host"), parent)
    , _environment(std::move(environment))
    , _onComplete(std::move(onComplete)) {
    QVBoxLayout& layout = content();
    layout.addStretch();
    auto* needs = new QLabel(QStringLiteral("This app requires:"), this);
    needs->setTextFormat(Qt::PlainText);
    layout.addWidget(needs);
    _screenRecording = new PermissionRow(SymbolIcon::screenRecording, QStringLiteral("Screen Recording"),
                                         QStringLiteral("To stream your desktop"), this);
    _accessibility = new PermissionRow(SymbolIcon::accessibility, QStringLiteral("Accessibility"),
                                       QStringLiteral("To manage windows remotely"), this);
    layout.addWidget(_screenRecording);
    layout.addWidget(_accessibility);
    layout.addStretch();
    _continue = new QPushButton(QStringLiteral("Continue"), this);
    // Nothing is known of the permissions until the first check has answered.
    _continue->setEnabled(false);
    buttonRow().addWidget(_continue, 1);

    connect(_screenRecording, &PermissionRow::grantRequested, this,
            [this] { spawn(grant(_environment.requestScreenRecording)); });
    connect(_accessibility, &PermissionRow::grantRequested, this,
            [this] { spawn(grant(_environment.requestAccessibility)); });
    connect(_continue, &QPushButton::clicked, this, [this] { _onComplete(); });
    _poll.setInterval(_environment.pollInterval);
    connect(&_poll, &QTimer::timeout, this, [this] { spawn(checkPermissions()); });
    // The first tick comes a full interval from now, so the separate check below supplies the
    // first answer.
    _poll.start();
    spawn(checkPermissions());
}

PermissionsOnboardingView::~PermissionsOnboardingView() {
    // The view holds the only strong reference, so this expires the coroutines' weak copies before
    // any member is destroyed.
    _alive.reset();
}

QCoro::Task<void> PermissionsOnboardingView::checkPermissions() {
    const std::weak_ptr<bool> alive = _alive;
    // The check may outlive this screen: it runs on a copy of the function,
    // whose captures this frame keeps.
    const auto check = _environment.check;
    auto checking = check();
    const PermissionsStatus status = co_await checking;
    // The view may have gone during the wait. No further suspension follows, so this one test
    // covers all the member accesses below.
    if (alive.expired()) {
        co_return;
    }
    // A permission missing from the status counts as not granted.
    _screenRecording->setGranted(status.value(permissions::kScreenRecording, false));
    _accessibility->setGranted(status.value(permissions::kAccessibility, false));
    // This works in both directions: if a later check finds a permission withdrawn, the button is
    // disabled again.
    _continue->setEnabled(_screenRecording->granted() && _accessibility->granted());
}

// request is taken by value so that the coroutine's frame owns the function and its captures while
// the task runs, even if the view and its _environment are destroyed meanwhile. The token and the
// delay are copied before the first wait for the same reason.
QCoro::Task<void> PermissionsOnboardingView::grant(std::function<QCoro::Task<void>()> request) {
    const std::weak_ptr<bool> alive = _alive;
    const auto afterRequest = _environment.afterRequest;
    auto requesting = request();
    co_await requesting;
    auto settling = QCoro::sleepFor(afterRequest);
    co_await settling;
    if (!alive.expired()) {
        // Calling a member needs a living view, hence the test just before. checkPermissions()
        // then takes a weak copy of its own for its own wait.
        co_await checkPermissions();
    }
}

} // namespace zib
