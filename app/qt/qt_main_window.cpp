/*
 * Implements TMainView with Qt widgets. The window has a fixed height and pixel-placed controls
 * whose children follow its width through anchors, plus a three-panel status bar. The constructor
 * builds the menu, controls and status bar first, then creates the TForm1 controller with this
 * window as its view, connects widget signals to the controller's handlers and runs FormCreate.
 * That order matters because the controller's first calls reach the widgets and the handlers reach
 * form_. Every handler and every posted work item runs inside Guarded, so a std::exception from
 * the controller ends in an error box instead of leaving the event loop.
 */
#include "app/qt/qt_main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "help_page_config.h"

namespace {

// Bit flags, combined with | when a child is placed.
enum TAnchor { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

// A widget whose children keep their distances to the anchored edges when it is resized,
// measured from the design size: anchored left and right stretches, right only moves.
class TAnchoredArea : public QWidget {
  public:
    // designSize is the size that every rect given to Place is measured against.
    TAnchoredArea(QSize designSize, QWidget* parent) : QWidget(parent), design_(designSize) {}

    // The child is placed for the current size at once, so one added after a resize is still
    // positioned correctly.
    void Place(QWidget* child, QRect designRect, int anchors) {
        items_.push_back({child, designRect, anchors});
        child->setGeometry(Arrange(designRect, anchors, size()));
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        for (const auto& item : items_) {
            item.widget->setGeometry(Arrange(item.rect, item.anchors, size()));
        }
    }

  private:
    struct Item {
        QWidget* widget;
        QRect rect;
        int anchors;
    };

    // dx and dy are the growth since the design size. Take a window 100 pixels wider: ListBox1,
    // anchored left and right, goes from width 284 to 384, while Button1, anchored right only,
    // moves from x 288 to 388. Items anchored on neither side, or on the left or top only, keep
    // their design position.
    QRect Arrange(QRect r, int anchors, QSize now) const {
        const int dx = now.width() - design_.width();
        const int dy = now.height() - design_.height();
        if ((anchors & akRight) && (anchors & akLeft)) {
            r.setWidth(r.width() + dx);
        } else if (anchors & akRight) {
            r.translate(dx, 0);
        }
        if ((anchors & akBottom) && (anchors & akTop)) {
            r.setHeight(r.height() + dy);
        } else if (anchors & akBottom) {
            r.translate(0, dy);
        }
        return r;
    }

    QSize design_;
    std::vector<Item> items_;
};

// Status bar with fixed panels: 120 and 180 pixels, then the rest of the width. Qt's own
// status bar layout adds spacing between its items, so the panels are placed here.
class TPanelStatusBar : public QStatusBar {
  public:
    explicit TPanelStatusBar(QWidget* parent) : QStatusBar(parent) { setSizeGripEnabled(false); }

    // The labels stay children of the bar but are never added through addWidget, so Qt's spacing
    // between items does not apply to them.
    void SetPanels(QLabel* p0, QLabel* p1, QLabel* p2) {
        panels_[0] = p0;
        panels_[1] = p1;
        panels_[2] = p2;
        Arrange();
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QStatusBar::resizeEvent(event);
        Arrange();
    }

  private:
    void Arrange() {
        // A resize can arrive before SetPanels, while the pointers are still null.
        if (!panels_[0]) return;
        const int h = height();
        panels_[0]->setGeometry(0, 0, 120, h);
        panels_[1]->setGeometry(120, 0, 180, h);
        // The third panel takes what is left after 300 pixels and is clamped to 0 on a narrower
        // bar.
        panels_[2]->setGeometry(300, 0, std::max(0, width() - 300), h);
    }

    QLabel* panels_[3] = {nullptr, nullptr, nullptr};
};

// Controller strings are taken as UTF-8. The explicit length keeps any text after an embedded NUL.
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Title of error boxes; it is not the window caption set in the constructor.
constexpr const char* kApplicationTitle = "Oskavane Proxy";

}  // namespace

TQtMainWindow::TQtMainWindow(std::string exeFolder, std::string helpPageAddress, QWidget* parent)
    : QMainWindow(parent) {
    setObjectName("Form1");
    setWindowTitle("Tarvello V.1");

    // Button face as the window's background, as the layout asks.
    QPalette pal = palette();
    // Copies the Button role's colour into the Window role, so the background takes the button
    // face.
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);

    // Tahoma 8 point. The layout's pixel sizes were made for it; the usual sans faces are
    // wider, so without Tahoma the system's sans is narrowed to keep captions and status
    // texts inside their controls.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Only an installed Tahoma family is used; any other system gets the narrowed general font.
    if (QFontDatabase::families().contains("Tahoma")) {
        font.setFamily("Tahoma");
    } else {
        font.setStretch(QFont::SemiCondensed);
    }
    font.setPointSize(8);
    setFont(font);

    BuildMenu();
    BuildControls();
    BuildStatusBar();
    ApplyWindowLimits();

    // The controller must come after the widgets because FormCreate already sets status texts,
    // enables controls and fills the filter list. ConnectHandlers must follow because its lambdas
    // use form_.
    form_ = std::make_unique<TForm1>(*this, std::move(exeFolder), std::move(helpPageAddress));
    ConnectHandlers();
    Guarded([this] { form_->FormCreate(); });
}

TQtMainWindow::~TQtMainWindow() {
    // The controller goes first: destroying it deactivates the server and waits for the
    // connection threads, which may still post view updates to this (still whole) window.
    form_.reset();
}

// The object names of the two actions are how ConnectHandlers finds them, so the names here and
// there must match.
void TQtMainWindow::BuildMenu() {
    auto* bar = new QMenuBar(this);
    bar->setObjectName("MainMenu1");
    QMenu* main = bar->addMenu("&Menu");
    main->setObjectName("Menu_Main");
    QAction* help = main->addAction("&Help");
    help->setObjectName("Menu_Help");
    QAction* close = main->addAction("E&xit");
    close->setObjectName("Menu_Close");
    setMenuBar(bar);
}

void TQtMainWindow::BuildControls() {
    // The design height leaves out 20 pixels, the fixed height of the status bar set in
    // BuildStatusBar.
    auto* area = new TAnchoredArea(QSize(kClientWidth, kClientHeight - 20), this);
    area->setObjectName("ClientArea");
    area->resize(kClientWidth, kClientHeight - 20);
    client_ = area;
    setCentralWidget(area);

    auto makeList = [area](const char* name) {
        auto* list = new QListWidget(area);
        list->setObjectName(name);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setFocusPolicy(Qt::ClickFocus);  // the Tab key skips the lists
        return list;
    };
    auto makeButton = [area](const char* name, const char* caption) {
        auto* button = new QPushButton(caption, area);
        button->setObjectName(name);
        button->setAutoDefault(false);
        return button;
    };
    // Buttons get ids 0, 1, 2 in list order, and these ids become the itemIndex passed to
    // RadioGroup1Click and RadioGroup2Click. Item 0 starts checked, matching LogMode 0 and
    // PortItem 0 in FormCreate. No handler fires for that initial check because signals are
    // connected only later.
    auto makeGroup = [area](const char* name, const char* caption,
                            std::initializer_list<const char*> items, QButtonGroup*& group) {
        auto* box = new QGroupBox(caption, area);
        box->setObjectName(name);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(6, 0, 2, 2);
        layout->setSpacing(0);
        group = new QButtonGroup(box);
        group->setExclusive(true);
        int id = 0;
        for (const char* text : items) {
            auto* item = new QRadioButton(text, box);
            // Names come out as "RadioGroup1_0", "RadioGroup1_1" and so on.
            item->setObjectName(QString("%1_%2").arg(name).arg(id));
            item->setChecked(id == 0);
            group->addButton(item, id);
            layout->addWidget(item);
            ++id;
        }
        return box;
    };
    auto makeFilter = [area](const char* name, const char* caption) {
        auto* button = new QRadioButton(caption, area);
        button->setObjectName(name);
        return button;
    };

    ListBox1 = makeList("ListBox1");
    Button1 = makeButton("Button1", "&Run");
    Button2 = makeButton("Button2", "&Stop");
    RadioGroup1 =
        makeGroup("RadioGroup1", "write log file", {"no log", "short log", "long log"}, logItems_);
    RadioGroup2 = makeGroup("RadioGroup2", "port to listen", {"3128", "8080", "8888"}, portItems_);
    ListBox2 = makeList("ListBox2");
    RadioButton_filter1 = makeFilter("RadioButton_filter1", "ignore filter list");
    RadioButton_filter2 = makeFilter("RadioButton_filter2", "forward listed only");
    RadioButton_filter3 = makeFilter("RadioButton_filter3", "block listed");
    Button3 = makeButton("Button3", "E&xit");

    // Ids 0 to 2 are what the filter handler in ConnectHandlers switches on. The first button is
    // checked before any connection exists, so it calls no handler.
    RadioButton_filter1->setChecked(true);
    filterButtons_ = new QButtonGroup(area);
    filterButtons_->setExclusive(true);
    filterButtons_->addButton(RadioButton_filter1, 0);
    filterButtons_->addButton(RadioButton_filter2, 1);
    filterButtons_->addButton(RadioButton_filter3, 2);

    // Rects are x, y, width and height in the design size.
    area->Place(ListBox1, {-2, 0, 284, 214}, akLeft | akTop | akRight);
    area->Place(Button1, {288, 8, 82, 25}, akTop | akRight);
    area->Place(Button2, {288, 39, 82, 25}, akTop | akRight);
    area->Place(RadioGroup1, {288, 70, 82, 73}, akTop | akRight);
    area->Place(RadioGroup2, {288, 149, 84, 73}, akTop | akRight);
    area->Place(ListBox2, {0, 220, 153, 62}, akLeft | akTop | akRight);
    area->Place(RadioButton_filter1, {159, 227, 113, 17}, akTop | akRight);
    area->Place(RadioButton_filter2, {159, 245, 121, 17}, akTop | akRight);
    area->Place(RadioButton_filter3, {159, 264, 113, 17}, akTop | akRight);
    area->Place(Button3, {290, 241, 82, 25}, akRight | akBottom);

    // Keyboard order: Run, Stop, Exit, the log group, the port group, the filter buttons.
    std::vector<QWidget*> order{Button1, Button2, Button3};
    for (auto* b : logItems_->buttons()) order.push_back(b);
    for (auto* b : portItems_->buttons()) order.push_back(b);
    order.insert(order.end(), {RadioButton_filter1, RadioButton_filter2, RadioButton_filter3});
    // Each call puts order[i] right after order[i - 1], which chains the whole list into one Tab
    // sequence.
    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void TQtMainWindow::BuildStatusBar() {
    auto* bar = new TPanelStatusBar(this);
    bar->setObjectName("StatusBar1");
    bar->setFixedHeight(20);
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(bar);
        label->setObjectName(QString("StatusBar1_Panel%1").arg(i));
        label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        label->setIndent(2);  // contents margins would move the frame inward
        // Status texts are shown literally, so one containing "<" is never read as rich text.
        label->setTextFormat(Qt::PlainText);
        panels_[i] = label;
    }
    bar->SetPanels(panels_[0], panels_[1], panels_[2]);
    StatusBar1 = bar;
    setStatusBar(bar);
}

void TQtMainWindow::ApplyWindowLimits() {
    // The layout's limits (outer width 388..800, outer height 350) include a frame of 8 x 46
    // pixels: borders, title bar and menu bar. Qt's window size excludes what the window
    // manager draws but includes the menu bar, so the limits are set on that content:
    // client width 380..792 and the height fixed at the menu bar plus the 304-pixel client.
    const int height = menuBar()->sizeHint().height() + kClientHeight;
    setMinimumWidth(kClientWidth);
    setMaximumWidth(kMaxClientWidth);
    setFixedHeight(height);
    resize(kClientWidth, height);
}

// Catches std::exception from a controller call and shows its message in a critical box. Any other
// exception type passes through.
template <class F>
void TQtMainWindow::Guarded(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TQtMainWindow::ConnectHandlers() {
    connect(Button1, &QPushButton::clicked, this,
            [this] { Guarded([this] { form_->Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { Guarded([this] { form_->Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this,
            [this] { Guarded([this] { form_->Button3Click(); }); });
    // Looked up by the object names set in BuildMenu.
    auto* help = findChild<QAction*>("Menu_Help");
    auto* close = findChild<QAction*>("Menu_Close");
    connect(help, &QAction::triggered, this,
            [this] { Guarded([this] { form_->Menu_HelpClick(); }); });
    connect(close, &QAction::triggered, this,
            [this] { Guarded([this] { form_->Menu_CloseClick(); }); });

    // Only a real change of selection raises a handler: choosing the selected item again
    // toggles nothing, and the item that loses the selection reports checked == false.
    connect(logItems_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked) Guarded([this, id] { form_->RadioGroup1Click(id); });
    });
    connect(portItems_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked) Guarded([this, id] { form_->RadioGroup2Click(id); });
    });
    connect(filterButtons_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (!checked) return;
        Guarded([this, id] {
            // Id 2, and any other id, goes to the third filter button.
            switch (id) {
                case 0:
                    form_->RadioButton_filter1Click();
                    break;
                case 1:
                    form_->RadioButton_filter2Click();
                    break;
                default:
                    form_->RadioButton_filter3Click();
                    break;
            }
        });
    });
}

void TQtMainWindow::showEvent(QShowEvent* event) {
    // Centres only on the first show; later shows keep wherever the user moved the window.
    // frameGeometry includes the window manager's frame, so it is the outer box that is centred on
    // the screen's available area.
    if (!centred_) {
        centred_ = true;
        if (QScreen* s = screen()) {
            QRect outer = frameGeometry();
            outer.moveCenter(s->availableGeometry().center());
            move(outer.topLeft());
        }
    }
    QMainWindow::showEvent(event);
}

void TQtMainWindow::SetStatusText(int panel, const std::string& text) {
    // Indexes outside the three panels are ignored.
    if (panel < 0 || panel > 2) return;
    panels_[panel]->setText(FromUtf8(text));
}

void TQtMainWindow::EnableControl(TControl control, bool on) {
    QWidget* w = nullptr;
    switch (control) {
        case TControl::Button1:
            w = Button1;
            break;
        case TControl::Button2:
            w = Button2;
            break;
        case TControl::Button3:
            w = Button3;
            break;
        case TControl::RadioGroup1:
            w = RadioGroup1;
            break;
        case TControl::RadioGroup2:
            w = RadioGroup2;
            break;
        case TControl::RadioButton_filter1:
            w = RadioButton_filter1;
            break;
        case TControl::RadioButton_filter2:
            w = RadioButton_filter2;
            break;
        case TControl::RadioButton_filter3:
            w = RadioButton_filter3;
            break;
    }
    // w stays null only for an enum value with no case.
    if (w) w->setEnabled(on);
}

void TQtMainWindow::AddRequestLine(const std::string& text) {
    ListBox1->addItem(FromUtf8(text));
}

int TQtMainWindow::RequestLineCount() {
    return ListBox1->count();
}

void TQtMainWindow::ClearRequestList() {
    ListBox1->clear();
}

// Out-of-range indexes are ignored; otherwise the row is selected and scrolled into view.
void TQtMainWindow::SelectRequestLine(int index) {
    if (index < 0 || index >= ListBox1->count()) return;
    ListBox1->setCurrentRow(index);
    ListBox1->scrollToItem(ListBox1->item(index));
}

void TQtMainWindow::ShowFilterList(const std::vector<std::u16string>& lines) {
    // Cleared first, so every call replaces the list instead of appending to it.
    ListBox2->clear();
    for (const auto& line : lines) {
        ListBox2->addItem(QString::fromUtf16(line.data(), static_cast<qsizetype>(line.size())));
    }
}

void TQtMainWindow::SetFilterListColor(TFilterListColor color) {
    QColor c;
    switch (color) {
        case TFilterListColor::clWindowText:
            // Taken from the window's own palette at the time of the call.
            c = palette().color(QPalette::WindowText);
            break;
        case TFilterListColor::clGreen:
            c = QColor(0, 128, 0);
            break;
        case TFilterListColor::clRed:
            c = QColor(255, 0, 0);
            break;
    }
    // Only the Text role of the list's palette changes; its other colours stay as they were.
    QPalette pal = ListBox2->palette();
    pal.setColor(QPalette::Text, c);
    ListBox2->setPalette(pal);
}

void TQtMainWindow::ProcessPendingEvents() {
    // Runs whatever is queued, including work from PostToUIThread, re-entrantly inside the
    // controller step that called it.
    QCoreApplication::processEvents();
}

void TQtMainWindow::CloseMainWindow() {
    // With Qt's default setting, closing the last window ends QApplication::exec in main.
    close();
}

void TQtMainWindow::OpenInBrowser(const std::string& address) {
    // The outcome is not reported back.
    QDesktopServices::openUrl(QUrl(FromUtf8(address)));
}

void TQtMainWindow::ShowErrorBox(const std::string& text) {
    QMessageBox::critical(this, kApplicationTitle, FromUtf8(text));
}

void TQtMainWindow::PostToUIThread(std::function<void()> work) {
    // Queued to this window: runs from the event loop (or the next ProcessPendingEvents) and
    // is dropped, not run, if the window is gone by then. The caller never waits.
    QMetaObject::invokeMethod(
        this, [this, work = std::move(work)] { Guarded(work); }, Qt::QueuedConnection);
}

std::string DefaultHelpPageAddress() {
    const std::string configured = OSKAVANE_HELP_PAGE_ADDRESS;
    if (!configured.empty()) return configured;
    const QString page = QCoreApplication::applicationDirPath() + "/" + OSKAVANE_HELP_PAGE_FILE;
    return QUrl::fromLocalFile(page).toString(QUrl::FullyEncoded).toStdString();
}

std::string ExecutableFolder() {
    // Converted to the local file-name encoding and ended with '/', the form TForm1 expects for
    // its folder.
    return QFile::encodeName(QCoreApplication::applicationDirPath() + "/").toStdString();
}
