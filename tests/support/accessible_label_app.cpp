// A tiny widgets program for the accessibility tree's tests: one window with
// a label, a button and a second, disabled button, whose texts come from the
// command line, so that a test knows what the accessibility tree must show.
//
//   zib_accessible_label_app LABEL BUTTON DISABLED_BUTTON
//
// It prints "shown" once the window is on screen and runs until it is
// terminated. Qt offers its widgets over the accessibility bus when
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 and a session bus are in its environment.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: %s LABEL BUTTON DISABLED_BUTTON\n", argv[0]);
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Accessible label"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(arguments.at(1)));
    layout->addWidget(new QPushButton(arguments.at(2)));
    auto* disabled = new QPushButton(arguments.at(3));
    disabled->setEnabled(false);
    layout->addWidget(disabled);
    window.show();
    // After the first paint, when the window is mapped.
    QTimer::singleShot(0, &window, [] {
        std::puts("shown");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
