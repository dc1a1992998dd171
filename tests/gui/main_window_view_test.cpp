// The Qt window on the offscreen platform: its controls as laid out, the wiring from the
// controls to the controller, and the view operations seen through real widgets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "app/qt/qt_main_window.h"
#include "help_page_config.h"
#include "tests/support/test_net.h"

namespace {

// A loopback listening socket that holds a port, so that Run must fail on it.
struct PortHolder {
    // Stays -1 when socket() fails, and the destructor closes only a descriptor of zero or more.
    int fd = -1;
    // Stays 0 unless socket, bind, listen and getsockname all succeed, which is why the test
    // checks it before use.
    std::uint16_t port = 0;
    PortHolder() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so sin_port is 0 and bind lets the system choose a free loopback port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The && chain stops at the first failing call; getsockname reads back the port the system
        // chose into the same address.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd, 1) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            // sin_port is in network byte order, so ntohs turns it into the number that Bindings
            // expects.
            port = ntohs(a.sin_port);
        }
    }
    ~PortHolder() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Qt Test calls initTestCase once, then init, one test slot and cleanup for each test, so every
// test starts with a fresh temporary folder and a window built on it.
class MainWindowViewTest : public QObject {
    Q_OBJECT

  public slots:
    // Stands in for the desktop's "open" action.
    void captureUrl(const QUrl& url) { openedUrls_.push_back(url); }

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layoutAtDesignSize_data();
    void layoutAtDesignSize();
    void firstViewAndKeyboard();
    void missingFilterFileDisablesFilterButtons();
    void runServesAndStopEnds();
    void runOnBusyPortShowsErrorBox();
    void choiceGroupsRaiseOnlyRealChanges();
    void wideningStretchesListsAndHeightIsFixed();
    void exitWritesLogTitleBarCloseDoesNot();
    void helpOpensHelpPage();

  private:
    void makeWindow(bool withFilterFile);
    template <class T>
    T* widget(const char* name) {
        auto* w = window_->findChild<T*>(name);
        if (!w) qFatal("no widget named %s", name);
        return w;
    }
    // Reads a status bar panel's label by index; for example, panel(2) reads the label named
    // StatusBar1_Panel2.
    QString panel(int i) {
        return widget<QLabel>(qPrintable(QString("StatusBar1_Panel%1").arg(i)))->text();
    }
    // Lists only plain files matching *_Proxy.log in the test's folder, which is how the Exit test
    // counts written logs.
    QStringList logFiles() { return QDir(dir_->path()).entryList({"*_Proxy.log"}, QDir::Files); }

    // Owns the folder that makeWindow hands to each window as its working folder.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<TQtMainWindow> window_;
    // Filled by captureUrl while the file-URL handler points at this object.
    QList<QUrl> openedUrls_;
};

void MainWindowViewTest::initTestCase() {
    // Exit and the title-bar close are tested on windows of their own; the test goes on.
    qApp->setQuitOnLastWindowClosed(false);
}

// If the folder is invalid, QVERIFY returns from init and no window is made.
void MainWindowViewTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    makeWindow(true);
}

// The window is reset before the folder, so it is gone before its folder is removed.
void MainWindowViewTest::cleanup() {
    window_.reset();
    dir_.reset();
}

// Replaces any window the test already has, so a test can rebuild it with or without the filter
// file.
void MainWindowViewTest::makeWindow(bool withFilterFile) {
    window_.reset();
    QFile ini(dir_->filePath("include.ini"));
    if (withFilterFile) {
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Two CRLF-separated entries; firstViewAndKeyboard expects a count of 2 with example.org
        // second, and runServesAndStopEnds relies on blocked.invalid being listed.
        ini.write("blocked.invalid\r\nexample.org\r\n");
        ini.close();
    } else {
        // Removes a file written by an earlier makeWindow in the same test, so the window finds no
        // filter file.
        ini.remove();
    }
    // The folder is passed with a trailing slash and encoded with Qt's file-name encoding.
    const std::string folder = QFile::encodeName(dir_->path() + "/").toStdString();
    // helpOpensHelpPage expects exactly this help address back from the Help action.
    window_ = std::make_unique<TQtMainWindow>(folder, "file:///nowhere/help.html");
    window_->show();
    // A failing QVERIFY here returns only from makeWindow, not from the test that called it.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

// Each row gives a control's object name and its expected rectangle, measured from the client
// area's top left.
void MainWindowViewTest::layoutAtDesignSize_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    // ListBox1 starts two pixels left of the client area, so its x is -2.
    QTest::newRow("ListBox1") << "ListBox1" << QRect(-2, 0, 284, 214);
    QTest::newRow("Button1") << "Button1" << QRect(288, 8, 82, 25);
    QTest::newRow("Button2") << "Button2" << QRect(288, 39, 82, 25);
    QTest::newRow("RadioGroup1") << "RadioGroup1" << QRect(288, 70, 82, 73);
    QTest::newRow("RadioGroup2") << "RadioGroup2" << QRect(288, 149, 84, 73);
    QTest::newRow("ListBox2") << "ListBox2" << QRect(0, 220, 153, 62);
    QTest::newRow("RadioButton_filter1") << "RadioButton_filter1" << QRect(159, 227, 113, 17);
    QTest::newRow("RadioButton_filter2") << "RadioButton_filter2" << QRect(159, 245, 121, 17);
    QTest::newRow("RadioButton_filter3") << "RadioButton_filter3" << QRect(159, 264, 113, 17);
    QTest::newRow("Button3") << "Button3" << QRect(290, 241, 82, 25);
    QTest::newRow("StatusBar1") << "StatusBar1" << QRect(0, 284, 380, 20);
}

// Runs once for each row of layoutAtDesignSize_data, with name and rect taken from that row.
void MainWindowViewTest::layoutAtDesignSize() {
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    // Design coordinates start at the client area's top left, just below the menu bar.
    const QPoint origin = window_->centralWidget()->pos();
    QCOMPARE(origin, QPoint(0, window_->menuBar()->height()));
    auto* w = window_->findChild<QWidget*>(name);
    QVERIFY(w);
    // Maps the widget's top left into window coordinates and subtracts the origin; for example,
    // with a 21-pixel menu bar, Button1 mapped to (288, 29) gives (288, 8).
    QCOMPARE(QRect(w->mapTo(window_.get(), QPoint(0, 0)) - origin, w->size()), rect);
    // The 304 rows of height are the status bar's top at 284 plus its height of 20, all below the
    // menu bar.
    QCOMPARE(window_->size(), QSize(380, window_->menuBar()->height() + 304));
}

void MainWindowViewTest::firstViewAndKeyboard() {
    QCOMPARE(window_->windowTitle(), QString("Tarvello V.1"));
    // The window background uses the button colour.
    QCOMPARE(window_->palette().color(QPalette::Window),
             window_->palette().color(QPalette::Button));
    QCOMPARE(window_->font().pointSize(), 8);

    QCOMPARE(widget<QPushButton>("Button1")->text(), QString("&Run"));
    QCOMPARE(widget<QPushButton>("Button2")->text(), QString("&Stop"));
    QCOMPARE(widget<QPushButton>("Button3")->text(), QString("E&xit"));
    QCOMPARE(widget<QGroupBox>("RadioGroup1")->title(), QString("write log file"));
    QCOMPARE(widget<QGroupBox>("RadioGroup2")->title(), QString("port to listen"));
    const char* items[] = {"no log", "short log", "long log", "3128", "8080", "8888"};
    // i / 3 + 1 picks the group and i % 3 the item; for example, i = 4 gives RadioGroup2_1,
    // "8080", and only item 0 of each group starts checked.
    for (int i = 0; i < 6; ++i) {
        auto* item =
            widget<QRadioButton>(qPrintable(QString("RadioGroup%1_%2").arg(i / 3 + 1).arg(i % 3)));
        QCOMPARE(item->text(), QString(items[i]));
        QCOMPARE(item->isChecked(), i % 3 == 0);
    }
    QCOMPARE(widget<QRadioButton>("RadioButton_filter1")->text(), QString("ignore filter list"));
    QCOMPARE(widget<QRadioButton>("RadioButton_filter2")->text(), QString("forward listed only"));
    QCOMPARE(widget<QRadioButton>("RadioButton_filter3")->text(), QString("block listed"));
    QVERIFY(widget<QRadioButton>("RadioButton_filter1")->isChecked());
    // The menu bar holds just one action, the Menu_Main menu.
    QCOMPARE(widget<QMenuBar>("MainMenu1")->actions().size(), 1);
    QCOMPARE(widget<QMenu>("Menu_Main")->title(), QString("&Menu"));
    // Menu entries are QActions, not widgets, so they are found with findChild instead of
    // widget<>.
    QCOMPARE(window_->findChild<QAction*>("Menu_Help")->text(), QString("&Help"));
    QCOMPARE(window_->findChild<QAction*>("Menu_Close")->text(), QString("E&xit"));

    QCOMPARE(panel(0), QString("Set port, then *START*"));
    QCOMPARE(panel(1), QString());
    QCOMPARE(panel(2), QString("port: 3128"));
    QVERIFY(widget<QPushButton>("Button1")->isEnabled());
    // Stop is disabled until Run succeeds.
    QVERIFY(!widget<QPushButton>("Button2")->isEnabled());
    QVERIFY(widget<QPushButton>("Button3")->isEnabled());
    QVERIFY(widget<QGroupBox>("RadioGroup1")->isEnabled());
    QVERIFY(widget<QGroupBox>("RadioGroup2")->isEnabled());
    // The filter buttons are enabled only because makeWindow wrote include.ini.
    QVERIFY(widget<QRadioButton>("RadioButton_filter2")->isEnabled());
    auto* filterList = widget<QListWidget>("ListBox2");
    QCOMPARE(filterList->count(), 2);
    QCOMPARE(filterList->item(1)->text(), QString("example.org"));
    QCOMPARE(widget<QListWidget>("ListBox1")->count(), 0);

    // Tab order: Run, Stop, Exit, the log group, the port group, the filter buttons. The
    // lists are skipped, and a radio set is one stop (its selected item), as arrow keys move
    // within it. Stop is enabled here so that it is a stop too.
    window_->EnableControl(TControl::Button2, true);
    // Keyboard focus and Tab handling need the window to be active on the offscreen platform.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    widget<QWidget>("Button1")->setFocus();
    QStringList visited;
    // Seven stops: the six controls, then Button1 again, which shows that the order wraps around.
    for (int i = 0; i < 7; ++i) {
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        visited << focus->objectName();
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QCOMPARE(visited, QStringList({"Button1", "Button2", "Button3", "RadioGroup1_0",
                                   "RadioGroup2_0", "RadioButton_filter1", "Button1"}));
    QVERIFY(!(widget<QListWidget>("ListBox1")->focusPolicy() & Qt::TabFocus));
    QVERIFY(!(widget<QListWidget>("ListBox2")->focusPolicy() & Qt::TabFocus));
}

void MainWindowViewTest::missingFilterFileDisablesFilterButtons() {
    // Rebuilds the window after include.ini has been removed.
    makeWindow(false);
    for (const char* name : {"RadioButton_filter1", "RadioButton_filter2", "RadioButton_filter3"})
        QVERIFY(!widget<QRadioButton>(name)->isEnabled());
    QCOMPARE(widget<QListWidget>("ListBox2")->count(), 0);
    // One Run and Stop enable them.
    window_->Form().HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", 0}};
    // Binding to port 0 lets Run succeed without using the window's fixed ports.
    QTest::mouseClick(widget<QPushButton>("Button1"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("Proxy is active"));
    QTest::mouseClick(widget<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("Proxy is off"));
    for (const char* name : {"RadioButton_filter1", "RadioButton_filter2", "RadioButton_filter3"})
        QVERIFY(widget<QRadioButton>(name)->isEnabled());
}

void MainWindowViewTest::runServesAndStopEnds() {
    TForm1& form = window_->Form();
    auto* filterList = widget<QListWidget>("ListBox2");
    // Choosing block-listed mode sets FilterMode and colours the filter list red;
    // forward-listed-only mode colours it green.
    QTest::mouseClick(widget<QRadioButton>("RadioButton_filter3"), Qt::LeftButton);
    QCOMPARE(form.FilterMode.load(), int(fmBlockListed));
    QCOMPARE(filterList->palette().color(QPalette::Text), QColor(255, 0, 0));
    QTest::mouseClick(widget<QRadioButton>("RadioButton_filter2"), Qt::LeftButton);
    QCOMPARE(filterList->palette().color(QPalette::Text), QColor(0, 128, 0));
    QTest::mouseClick(widget<QRadioButton>("RadioButton_filter3"), Qt::LeftButton);
    // The filter buttons are exclusive, so choosing filter3 unchecks filter2.
    QVERIFY(!widget<QRadioButton>("RadioButton_filter2")->isChecked());

    // Listen on a port the system picks instead of the window's fixed ports.
    form.HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", 0}};
    // Bindings were just set to port 0, so Run binds a port the system picks.
    QTest::mouseClick(widget<QPushButton>("Button1"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("Proxy is active"));
    QVERIFY(form.HTTPProxyServer1.Active());
    QVERIFY(!widget<QPushButton>("Button1")->isEnabled());
    QVERIFY(widget<QPushButton>("Button2")->isEnabled());
    QVERIFY(!widget<QGroupBox>("RadioGroup1")->isEnabled());
    QVERIFY(!widget<QGroupBox>("RadioGroup2")->isEnabled());
    QVERIFY(!widget<QRadioButton>("RadioButton_filter1")->isEnabled());
    // After Run, Bindings holds the port the system actually bound; a nonzero value shows it was
    // written back.
    const std::uint16_t port = form.HTTPProxyServer1.Bindings.at(0).Port;
    QVERIFY(port != 0);

    {
        // A listed target is refused: the connection closes and nothing goes out.
        testnet::Socket client(testnet::Connect(port));
        QVERIFY(client.fd >= 0);
        // blocked.invalid comes from include.ini, and block-listed mode is active, so the proxy
        // must not forward this request.
        testnet::SendAll(client, "GET http://blocked.invalid/ HTTP/1.0\r\n\r\n");
        QVERIFY(testnet::WaitClosed(client));
    }
    // The connection thread's updates reach the window through the event loop.
    auto* requests = widget<QListWidget>("ListBox1");
    // The request arrives from a connection thread, so QTRY keeps running the event loop for up to
    // 5000 ms until the queued update lands.
    QTRY_COMPARE_WITH_TIMEOUT(requests->count(), 1, 5000);
    // The expected entry is the client address, then "b", then the URL, with nothing in between.
    QCOMPARE(requests->item(0)->text(), QString("127.0.0.1bhttp://blocked.invalid/"));
    QTRY_COMPARE_WITH_TIMEOUT(panel(1), QString("servicing IPA: 127.0.0.1"), 5000);

    QTest::mouseClick(widget<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("Proxy is off"));
    QVERIFY(!form.HTTPProxyServer1.Active());
    QVERIFY(widget<QPushButton>("Button1")->isEnabled());
    QVERIFY(!widget<QPushButton>("Button2")->isEnabled());
    QVERIFY(widget<QGroupBox>("RadioGroup2")->isEnabled());
    QVERIFY(widget<QRadioButton>("RadioButton_filter1")->isEnabled());
    QCOMPARE(requests->count(), 1);  // Stop keeps the request list
    // Connect returns a negative value once Stop has closed the listening socket.
    QVERIFY(testnet::Connect(port) < 0);
}

void MainWindowViewTest::runOnBusyPortShowsErrorBox() {
    // The holder keeps the port listening, so the proxy's bind on it fails.
    PortHolder holder;
    QVERIFY(holder.port != 0);
    window_->Form().HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", holder.port}};

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The error box runs its own modal event loop inside the click, so this timer, polling every
    // 10 ms, is what records the box and closes it.
    QTimer closer;
    closer.setInterval(10);
    connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer can fire before the box exists; it simply tries again on the next tick.
        if (!box) return;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        // Clicking OK ends the modal loop, which lets mouseClick return.
        box->button(QMessageBox::Ok)->click();
        closer.stop();
    });
    closer.start();
    QTest::mouseClick(widget<QPushButton>("Button1"), Qt::LeftButton);  // returns after the box
    // Stops the timer in case no box ever appeared.
    closer.stop();

    QCOMPARE(title, QString("Oskavane Proxy"));
    QCOMPARE(icon, QMessageBox::Critical);
    QVERIFY2(!text.isEmpty(), "the error box shows the failure's text");
    QVERIFY(!window_->Form().HTTPProxyServer1.Active());
    // After a failed Run the buttons are left as if running (Run off, Stop on), and panel 0 shows
    // the log mode text, not "Proxy is active".
    QVERIFY(!widget<QPushButton>("Button1")->isEnabled());
    QVERIFY(widget<QPushButton>("Button2")->isEnabled());
    QCOMPARE(panel(0), QString("no logging"));

    // Stop returns the buttons to the idle state.
    QTest::mouseClick(widget<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("Proxy is off"));
    QVERIFY(widget<QPushButton>("Button1")->isEnabled());
    QVERIFY(!widget<QPushButton>("Button2")->isEnabled());
}

void MainWindowViewTest::choiceGroupsRaiseOnlyRealChanges() {
    TForm1& form = window_->Form();
    // RadioGroup2_2 is the 8888 item; choosing it updates the port panel and the server's
    // DefaultPort.
    QTest::mouseClick(widget<QRadioButton>("RadioGroup2_2"), Qt::LeftButton);
    QCOMPARE(panel(2), QString("port: 8888"));
    QCOMPARE(panel(0), QString("Proxy is off"));
    QCOMPARE(form.HTTPProxyServer1.DefaultPort, std::uint16_t(8888));

    // Choosing the selected item again changes nothing.
    window_->SetStatusText(0, "unchanged");
    // Clicking the already-checked item raises no change, so the marker text in panel 0 stays.
    QTest::mouseClick(widget<QRadioButton>("RadioGroup2_2"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("unchanged"));

    // Log choices write panel 0 and LogMode, and leave the port panel as it was.
    QTest::mouseClick(widget<QRadioButton>("RadioGroup1_1"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("only domains logged"));
    QCOMPARE(form.LogMode.load(), 1);
    QTest::mouseClick(widget<QRadioButton>("RadioGroup1_2"), Qt::LeftButton);
    QCOMPARE(panel(0), QString("max info logged"));
    QCOMPARE(panel(2), QString("port: 8888"));
}

void MainWindowViewTest::wideningStretchesListsAndHeightIsFixed() {
    const int height = window_->height();
    // Asks for more width and height than the window allows.
    window_->resize(2000, height + 100);
    // The width is capped at 792 and the height stays fixed.
    QCOMPARE(window_->size(), QSize(792, height));  // 800 outer, with the 8-pixel frame
    // dx is 792 - 380 = 412, the extra width the stretching controls take.
    const int dx = 792 - 380;
    auto geometryOf = [this](const char* name) { return widget<QWidget>(name)->geometry(); };
    // QTRY, because the relayout is applied through the event loop; ListBox1 grows to 284 + 412 =
    // 696 wide.
    QTRY_COMPARE(geometryOf("ListBox1"), QRect(-2, 0, 284 + dx, 214));
    QCOMPARE(geometryOf("ListBox2"), QRect(0, 220, 153 + dx, 62));
    // Right-hand controls keep their size and move right by dx.
    QCOMPARE(geometryOf("Button1"), QRect(288 + dx, 8, 82, 25));
    QCOMPARE(geometryOf("RadioGroup2"), QRect(288 + dx, 149, 84, 73));
    QCOMPARE(geometryOf("RadioButton_filter2"), QRect(159 + dx, 245, 121, 17));
    QCOMPARE(geometryOf("Button3"), QRect(290 + dx, 241, 82, 25));
    QCOMPARE(widget<QStatusBar>("StatusBar1")->width(), 792);
    // Panel 2 starts at x 300 and takes the rest of the width: 792 - 300 = 492.
    QCOMPARE(widget<QLabel>("StatusBar1_Panel2")->geometry(), QRect(300, 0, 792 - 300, 20));

    // Shrinking below the design size stops at 380 wide, with the same fixed height.
    window_->resize(100, 10);
    QCOMPARE(window_->size(), QSize(380, height));
    QTRY_COMPARE(geometryOf("Button1"), QRect(288, 8, 82, 25));
    QCOMPARE(geometryOf("ListBox1"), QRect(-2, 0, 284, 214));
}

void MainWindowViewTest::exitWritesLogTitleBarCloseDoesNot() {
    {
        // TempLog is shared under LogLock, so it is filled while holding the lock.
        std::lock_guard<std::mutex> lock(window_->Form().LogLock);
        window_->Form().TempLog = {"127.0.0.1;>;example.org", "127.0.0.1;>;example.net"};
    }
    // close() is what the title-bar close control does; it must hide the window without writing a
    // log file.
    QVERIFY(window_->close());  // as the title-bar close control does
    QVERIFY(!window_->isVisible());
    QVERIFY(logFiles().isEmpty());

    // The new window uses the same folder, so the log count below covers only what Exit writes.
    makeWindow(true);
    {
        std::lock_guard<std::mutex> lock(window_->Form().LogLock);
        window_->Form().TempLog = {"127.0.0.1;>;example.org", "127.0.0.1;>;example.net"};
    }
    // The Exit menu entry writes exactly one log file before the window closes.
    window_->findChild<QAction*>("Menu_Close")->trigger();
    QVERIFY(!window_->isVisible());
    QCOMPARE(logFiles().size(), 1);
}

void MainWindowViewTest::helpOpensHelpPage() {
    // Sends file URLs to the captureUrl slot instead of the desktop, so nothing is really opened.
    QDesktopServices::setUrlHandler("file", this, "captureUrl");
    window_->findChild<QAction*>("Menu_Help")->trigger();
    // The handler is removed before the checks, so a failing check cannot leave it installed.
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(openedUrls_.size(), 1);
    QCOMPARE(openedUrls_.at(0), QUrl("file:///nowhere/help.html"));

    // Without a build-time address, Help opens the page beside the executable.
    if (QString(OSKAVANE_HELP_PAGE_ADDRESS).isEmpty()) {
        // DefaultHelpPageAddress must give a local file beside the executable, named by
        // OSKAVANE_HELP_PAGE_FILE.
        const QUrl url(QString::fromStdString(DefaultHelpPageAddress()));
        QVERIFY(url.isLocalFile());
        QCOMPARE(url.toLocalFile(),
                 QCoreApplication::applicationDirPath() + "/" + OSKAVANE_HELP_PAGE_FILE);
    }
}

// QTEST_MAIN makes the QApplication and runs the test slots; the .moc include is needed because
// Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(MainWindowViewTest)
#include "main_window_view_test.moc"
