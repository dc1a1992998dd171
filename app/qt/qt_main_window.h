// The Qt window "Tarvello V.1": the controls of the main window, the view operations the
// controller calls, and the wiring from the controls to the controller's handlers.
#pragma once

#include <QMainWindow>
#include <memory>
#include <string>

#include "app/main_window.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStatusBar;

class TQtMainWindow : public QMainWindow, public TMainView {
    Q_OBJECT

  public:
    // Builds the controls at design size, creates the controller and runs its FormCreate.
    TQtMainWindow(std::string exeFolder, std::string helpPageAddress, QWidget* parent = nullptr);
    ~TQtMainWindow() override;

    // The controller behind the window (the server lives in it).
    TForm1& Form() { return *form_; }

    // Design size of the client area (below the menu bar, status bar included).
    static constexpr int kClientWidth = 380;
    static constexpr int kClientHeight = 304;
    // The outer width may grow to 800; the window manager's frame is 8 pixels wide in all.
    static constexpr int kMaxClientWidth = 792;

    // TMainView
    void SetStatusText(int panel, const std::string& text) override;
    void EnableControl(TControl control, bool on) override;
    void AddRequestLine(const std::string& text) override;
    int RequestLineCount() override;
    void ClearRequestList() override;
    void SelectRequestLine(int index) override;
    void ShowFilterList(const std::vector<std::u16string>& lines) override;
    void SetFilterListColor(TFilterListColor color) override;
    void ProcessPendingEvents() override;
    void CloseMainWindow() override;
    void OpenInBrowser(const std::string& address) override;
    void ShowErrorBox(const std::string& text) override;
    void PostToUIThread(std::function<void()> work) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void BuildControls();
    void BuildMenu();
    void BuildStatusBar();
    void ApplyWindowLimits();
    void ConnectHandlers();
    // Runs a controller handler; an error it raises is shown in an error box and the window
    // goes on running (no exception may cross Qt's event dispatch).
    template <class F>
    void Guarded(F&& handler);

    QWidget* client_ = nullptr;  // the client area above the status bar
    QListWidget* ListBox1 = nullptr;
    QListWidget* ListBox2 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    QGroupBox* RadioGroup2 = nullptr;
    QButtonGroup* logItems_ = nullptr;
    QButtonGroup* portItems_ = nullptr;
    QButtonGroup* filterButtons_ = nullptr;
    QRadioButton* RadioButton_filter1 = nullptr;
    QRadioButton* RadioButton_filter2 = nullptr;
    QRadioButton* RadioButton_filter3 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* panels_[3] = {nullptr, nullptr, nullptr};

    bool centred_ = false;
    std::unique_ptr<TForm1> form_;
};

// The address Help opens: the build-time setting when one was given, else a file URL of
// the help page installed beside the running executable.
std::string DefaultHelpPageAddress();

// The folder of the running executable, ending in '/'.
std::string ExecutableFolder();
