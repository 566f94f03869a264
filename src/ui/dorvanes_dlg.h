// The main window: five tabs over one set of shared controls, the operator's choices kept in
// step with "Dorvane.ini", and each tab's jobs started on a worker thread.
#pragma once

#include <QDialog>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/settings.h"
#include "jobs/app_directory.h"
#include "jobs/application_job.h"
#include "jobs/download_job.h"
#include "jobs/job_station.h"
#include "jobs/window_choices.h"
#include "link/port_names.h"
#include "ui/window_host.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabBar;
class QWidget;

namespace dorvanes::ui {

class FlatButton;

inline constexpr char kWindowTitle[] = "KOV EFT POS DOWNLOAD TOOLS[V3.3]";
inline constexpr int kOfferedPorts = 16;

struct WindowOptions {
    std::string currentDirectory;        // folder of "Dorvane.ini"; empty: the process's
    std::vector<std::string> arguments;  // the command line after the options
    PortTable ports;                     // COM names and the devices behind them
};

// What a browse button asks the file dialog for.
struct FileRequest {
    QString filter;  // Qt's form: "Description (*.a *.b);;Other (*.c)"
    QString initialName;
    bool multiple = false;
};

// A file row of the Download frame: its tick box, the path it downloads (read-only) and the
// button that chooses it. Which file a row holds depends on the tab on show.
struct FileRow {
    QCheckBox* box = nullptr;
    QLineEdit* path = nullptr;
    FlatButton* browse = nullptr;
};

class DorvanesDlg : public QDialog {
    Q_OBJECT

  public:
    explicit DorvanesDlg(WindowOptions options, QWidget* parent = nullptr);
    ~DorvanesDlg() override;

    // The file dialog and message box, replaceable so tests need no native dialog. A chooser
    // returns the chosen paths, none when cancelled.
    using FileChooser = std::function<QStringList(const FileRequest&)>;
    using MessageShower = std::function<void(const QString&, const QString&, MessageIcon)>;
    void SetFileChooser(FileChooser chooser) { chooseFiles_ = std::move(chooser); }
    void SetMessageShower(MessageShower shower) { showMessage_ = std::move(shower); }
    // The bell a job rings (the POWER-UP prompt), replaceable so tests can count the rings.
    using BellRinger = std::function<void()>;
    void SetBellRinger(BellRinger ringer) { ringBell_ = std::move(ringer); }

    // The application choice of the browse button and the command line.
    void InsertAppPath(const std::string& path);

    const DownloadJob& Choices() const { return job_; }
    int CurrentListIndex() const { return currentListIndex_; }
    bool JobRunning() const { return station_.Running(); }
    const std::string& SettingsPath() const { return settingsPath_; }
    const AppDirectory& Directory() const { return station_.Directory(); }
    JobHost& Host() { return host_; }

    // Starts `job` as the buttons start theirs (controls disabled, end step gives them back).
    bool StartJob(JobFunction job);

  signals:
    // A job's worker has returned; emitted on the GUI thread after its results are taken.
    void JobFinished(int result);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    // The window is built once: the tab bar, an upper page per kind of tab, the Download frame's
    // rows and the job bar. Each part connects its own controls.
    void BuildControls();
    QWidget* BuildListingPage();  // Application
    QWidget* BuildModelPage();    // Driver, System Init
    QWidget* BuildLinkPage();     // Setting
    QWidget* BuildEditPage();     // Edit Files
    QGroupBox* BuildDownloadRows();
    QWidget* BuildSerialRow();
    QHBoxLayout* BuildJobBar();
    void AddAboutAction();
    QCheckBox* MakeBox(const char* name);
    FlatButton* MakeBrowse(const char* name);
    FileRow MakeFileRow(const char* box, const char* path, const char* browse);

    void HideAllControls();
    void ShowTabLayout(int tab);
    void ShowApplicationRows();
    void ShowModelRows(int tab);
    void LoadTabControls(int tab);
    void PlaceRow(int row, QCheckBox* box, QWidget* path, QWidget* browse);
    void PlaceRow(int row, const FileRow& fileRow);
    void ApplyControlStates();
    void UpdateJobButtons();

    void OnTabChanged(int tab);
    void OnDownload();
    void OnStop();
    void OnRefresh();
    void OnDelete();
    void OnAppActivated(int index);
    void OnAppTyped();
    void OnBoxClicked(QCheckBox* box, bool checked);
    void OnModelClicked(int model);
    void OnLinkClicked(bool usb);
    void OnPortChanged(int index);
    void OnBaudChanged(int index);
    void OnListDoubleClicked();
    void OnBrowse(FlatButton* button);
    void BrowseApplication();
    void BrowseSingle(std::string& field, bool& enabled, const QString& filter);
    void BrowseList(std::vector<std::string>& list, bool& enabled, const QString& filter,
                    const QString& initialName);
    void ShowAbout();

    // Host handlers, on the GUI thread.
    void SetStatusText(const std::string& text);
    void SetProgressValue(int percent);
    void ShowMessageBox(const QString& caption, const QString& text, MessageIcon icon);
    void DisableJobControls();
    void EnableJobControls();
    void FillApplicationList(const std::vector<std::string>& lines, int selected);

    void ReadControls();
    void RefillAppCombo();
    void Save();
    bool RefusedAsTooLong(const std::string& text, bool list);
    void OnWorkerReturned(ResultCode code);
    std::string TakeNextSerialNumbers();
    bool ConfirmDeletion(int line);
    void StopAndWaitForWorker();
    ShownRows RowsOnScreen() const;

    WindowOptions options_;
    std::string settingsPath_;
    SettingsRecord record_;
    DownloadJob job_;
    int tab_ = 0;
    int currentListIndex_ = 0;
    bool closed_ = false;

    // Job side: the worker reaches the window only through host_.
    enum class WindowJob { None, Listing, Deletion, Application, Other };
    // Runs `start` (one of the station's jobs) as a job of `kind`; false when none started.
    bool StartWindowJob(WindowJob kind, const std::function<bool()>& start);

    WindowHost host_;
    JobStation station_;
    // From a job's start until the window has taken its results: every control a job reads is
    // locked, and nothing starts another job.
    bool jobActive_ = false;
    WindowJob runningJob_ = WindowJob::None;
    bool serialsSent_ = false;
    std::string sentSerial1_, sentSerial2_;

    FileChooser chooseFiles_;
    MessageShower showMessage_;
    BellRinger ringBell_;

    // Controls.
    QTabBar* tabs_ = nullptr;
    QGroupBox* upper_ = nullptr;
    QGroupBox* lower_ = nullptr;
    QGridLayout* rows_ = nullptr;
    QWidget* listingPage_ = nullptr;
    QWidget* modelPage_ = nullptr;
    QWidget* linkPage_ = nullptr;
    QWidget* editPage_ = nullptr;
    QListWidget* appList_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* delete_ = nullptr;
    QCheckBox* appBox_ = nullptr;
    QComboBox* appCombo_ = nullptr;
    FlatButton* appBrowse_ = nullptr;
    QCheckBox* deleteFilesBox_ = nullptr;
    // The file rows the tabs share; the control IDs are the box's, the path's and the button's.
    // 1029, 1019, 1024: Font Lib. (Application, Driver), Monitor (System Init).
    FileRow fontOrMonitor_;
    // 1031, 1021, 1026: Param. File (Application), Driver (Driver), Bios (System Init).
    FileRow paramDriverOrBios_;
    // 1030, 1020, 1025: Key File; shown on the Application tab only.
    FileRow keyFiles_;
    QCheckBox* serialBox_ = nullptr;
    QLineEdit* serial1_ = nullptr;
    QLineEdit* serial2_ = nullptr;
    QCheckBox* rebuildBox_ = nullptr;
    QWidget* serialRow_ = nullptr;
    std::vector<QRadioButton*> modelButtons_;  // in the model table's order
    QButtonGroup* modelGroup_ = nullptr;
    QRadioButton* useSerial_ = nullptr;
    QRadioButton* useUsb_ = nullptr;
    QLabel* portLabel_ = nullptr;
    QComboBox* portCombo_ = nullptr;
    QComboBox* baudCombo_ = nullptr;
    QPlainTextEdit* remarks_ = nullptr;
    QPushButton* createKey_ = nullptr;
    QPushButton* editParam_ = nullptr;
    QPushButton* setBase_ = nullptr;
    QPushButton* download_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLineEdit* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

}  // namespace dorvanes::ui
