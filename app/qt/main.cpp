// The window program: one main window, the event loop, nothing read from the command line.
#include <QApplication>
#include <QGuiApplication>
#include <clocale>
#include <csignal>

#include "app/qt/qt_main_window.h"

int main(int argc, char* argv[]) {
    // The system's narrow encoding and time separator come from the user's locale.
    std::setlocale(LC_ALL, "");
    // A client that vanishes mid-write must end only its own connection, not the program.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    // The application title. Set as the application name, which is also what the display
    // name reports; setting the display name itself would make Qt append it to the window
    // caption on some platforms.
    QApplication::setApplicationName("Oskavane Proxy");
    QGuiApplication::setDesktopFileName("oskavane-proxy");

    TQtMainWindow Form1(ExecutableFolder(), DefaultHelpPageAddress());
    Form1.show();
    return QApplication::exec();
}
