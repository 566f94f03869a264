/*
 * Builds the main window: a tab bar over one upper frame and one lower download frame, whose rows
 * the Application, Driver and System Init tabs share under different captions. job_ holds every
 * setting. LoadTabControls fills the controls from it, ReadControls and the click handlers copy
 * them back, and Save writes it to the settings file. Jobs run on station_'s worker; host_ sends
 * its status, progress, messages, list lines and the requests to disable and enable controls back
 * to the window. OnWorkerReturned, queued after these, takes the job's results. jobActive_ and
 * runningJob_ decide which controls work, and closeEvent stops and joins the worker before the
 * window goes.
 */
#include "ui/dorvanes_dlg.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QVBoxLayout>

#include "jobs/end_step.h"
#include "jobs/model_table.h"
#include "ui/create_key_dlg.h"
#include "ui/disp_app_info.h"
#include "ui/edit_para_file.h"
#include "ui/flat_button.h"
#include "ui/input_pwd.h"
#include "ui/select_pos_app.h"
#include "ui/set_base_para.h"

namespace dorvanes::ui {

namespace {

// The tab numbers index kTabCaptions and kUpperCaptions, and are cast to JobTab when a job or a
// rule needs the tab.
constexpr int kTabApplication = 0;
constexpr int kTabDriver = 1;
constexpr int kTabSystemInit = 2;
constexpr int kTabSetting = 3;
constexpr int kTabEditFiles = 4;

const char* const kTabCaptions[] = {" Application ", "    Driver   ", " System Init ",
                                    "   Setting   ", "  Edit Files  "};
const char* const kUpperCaptions[] = {
    " Application Listing ", " Please Select POS Model ", " Please Select POS Model ",
    " Please Select Communication Device ", " Please Select Edit Function "};
// The carriage returns are stripped when the text is put into the remarks box.
const char kRemarks[] =
    "Remarks: \r\n (1)'Application' can select either USB or serial port to download.\r\n (2) "
    "'Driver' and 'System Initialization' use the serial port to download even though USB is "
    "selected.";
const char kNotYet[] = " is not available in this version yet.";

// Q and S convert between std::string and QString in the local 8-bit encoding, which is used for
// paths, settings and the terminal's texts.
QString Q(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

// A current directory given in the options overrides the process's own; the settings file path is
// derived from it.
std::string CurrentDirectoryOf(const WindowOptions& options) {
    if (!options.currentDirectory.empty()) return options.currentDirectory;
    return S(QDir::currentPath());
}

QStringList RunFileDialog(QWidget* parent, const FileRequest& request) {
    if (request.multiple) {
        return QFileDialog::getOpenFileNames(parent, QString(), request.initialName,
                                             request.filter);
    }
    const QString path =
        QFileDialog::getOpenFileName(parent, QString(), request.initialName, request.filter);
    // A cancelled dialog gives an empty list in both modes, and callers test only isEmpty.
    return path.isEmpty() ? QStringList() : QStringList{path};
}

// COM1-COM16, each with the device behind it when there is one.
QStringList OfferedPorts(const PortTable& ports) {
    // For each COM number, the first port entry with that name appends its device and its
    // description in brackets, for example "COM3  d (e)", or "COM3  d" without a description. Once
    // the text has grown, no later entry can match it.
    const std::vector<PortEntry> mapped = ports.Entries();
    QStringList items;
    for (int n = 1; n <= kOfferedPorts; ++n) {
        QString item = QString("COM%1").arg(n);
        for (const PortEntry& entry : mapped) {
            if (entry.name != S(item)) continue;
            item += "  " + Q(entry.device.device);
            if (!entry.device.description.empty()) item += " (" + Q(entry.device.description) + ")";
        }
        items.append(item);
    }
    return items;
}

}  // namespace

// Each host handler forwards one kind of job output to the window member that shows it; these are
// the calls a job makes while it runs.
DorvanesDlg::DorvanesDlg(WindowOptions options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      settingsPath_(SettingsFilePath(CurrentDirectoryOf(options_))),
      host_(this, HostHandlers{
                      [this](const std::string& text) { SetStatusText(text); },
                      [this](int percent) { SetProgressValue(percent); },
                      [this](const std::string& caption, const std::string& text,
                             MessageIcon icon) { ShowMessageBox(Q(caption), Q(text), icon); },
                      [this] { DisableJobControls(); },
                      [this] { EnableJobControls(); },
                      [this](const std::vector<std::string>& lines, int selected) {
                          FillApplicationList(lines, selected);
                      },
                      [this] { ringBell_(); },
                  }),
      station_(host_, options_.ports) {
    // host_ is given the station's closing flag, so that its questions can tell when the window is
    // going away.
    host_.WatchClosing(station_.Context().closing);
    // Queued behind the job's last host calls, so the window sees them first.
    station_.SetFinished([this](ResultCode code) {
        QMetaObject::invokeMethod(
            this, [this, code] { OnWorkerReturned(code); }, Qt::QueuedConnection);
    });
    // Every file choice, bell and message box goes through these members, not through Qt directly.
    chooseFiles_ = [this](const FileRequest& request) { return RunFileDialog(this, request); };
    ringBell_ = [] { QApplication::beep(); };
    showMessage_ = [this](const QString& caption, const QString& text, MessageIcon icon) {
        QMessageBox box(this);
        box.setWindowTitle(caption);
        box.setText(text);
        // MessageIcon::None leaves the box without an icon.
        switch (icon) {
            case MessageIcon::Information:
                box.setIcon(QMessageBox::Information);
                break;
            case MessageIcon::Warning:
                box.setIcon(QMessageBox::Warning);
                break;
            case MessageIcon::Error:
                box.setIcon(QMessageBox::Critical);
                break;
            case MessageIcon::None:
                break;
        }
        box.exec();
    };

    setWindowTitle(kWindowTitle);
    setWindowIcon(ProgramIcon());
    BuildControls();

    job_.rebuildFs = false;
    tab_ = kTabApplication;
    // Everything is hidden first; ShowTabLayout then shows only what the Application tab uses.
    HideAllControls();
    ShowTabLayout(kTabApplication);
    LoadSettings(settingsPath_, record_);
    // job_ is rebuilt from the settings record, so the settings, not the defaults, decide the
    // first tab's contents.
    job_ = DownloadJobFromSettings(record_);
    LoadTabControls(kTabApplication);
    currentListIndex_ = 0;
    // Only the first argument that IsDwnArgument accepts becomes the application file.
    for (const std::string& argument : options_.arguments) {
        if (IsDwnArgument(argument)) {
            InsertAppPath(argument);
            break;
        }
    }
    download_->setFocus();
}

DorvanesDlg::~DorvanesDlg() {
    // Joining the worker here keeps it from calling into a window that no longer exists.
    StopAndWaitForWorker();
}

void DorvanesDlg::BuildControls() {
    auto* top = new QVBoxLayout(this);

    tabs_ = new QTabBar(this);
    tabs_->setObjectName("tabs");
    for (const char* caption : kTabCaptions)
        tabs_->addTab(caption);
    tabs_->setExpanding(false);
    top->addWidget(tabs_);

    // Upper frame: one page per kind of tab, only one shown.
    upper_ = new QGroupBox(this);
    upper_->setObjectName("upperGroup");
    auto* upperLayout = new QVBoxLayout(upper_);
    // All four pages share the same layout; ShowTabLayout makes one of them visible.
    upperLayout->addWidget(BuildListingPage());
    upperLayout->addWidget(BuildModelPage());
    upperLayout->addWidget(BuildLinkPage());
    upperLayout->addWidget(BuildEditPage());
    top->addWidget(upper_, 1);

    top->addWidget(BuildDownloadRows());
    top->addLayout(BuildJobBar());
    AddAboutAction();
    // Last, once every part exists: a tab change shows and fills controls of all of them.
    connect(tabs_, &QTabBar::currentChanged, this, &DorvanesDlg::OnTabChanged);
}

QWidget* DorvanesDlg::BuildListingPage() {
    listingPage_ = new QWidget(upper_);
    auto* listing = new QHBoxLayout(listingPage_);
    listing->setContentsMargins(0, 0, 0, 0);
    appList_ = new QListWidget(listingPage_);
    appList_->setObjectName("appList");
    appList_->setSelectionMode(QAbstractItemView::SingleSelection);
    appList_->setMinimumHeight(90);
    listing->addWidget(appList_, 1);
    auto* listButtons = new QVBoxLayout;
    refresh_ = new QPushButton("&Refresh", listingPage_);
    refresh_->setObjectName("refresh");
    delete_ = new QPushButton("D&elete", listingPage_);
    delete_->setObjectName("delete");
    // Delete starts disabled; ApplyControlStates enables it once the list has lines and no job
    // runs.
    delete_->setEnabled(false);
    listButtons->addWidget(refresh_);
    listButtons->addWidget(delete_);
    listButtons->addStretch(1);
    listing->addLayout(listButtons);

    connect(refresh_, &QPushButton::clicked, this, &DorvanesDlg::OnRefresh);
    connect(delete_, &QPushButton::clicked, this, &DorvanesDlg::OnDelete);
    connect(appList_, &QListWidget::currentRowChanged, this, [this](int row) {
        // A row of -1, as from a cleared list, keeps the last known position.
        if (row >= 0) currentListIndex_ = row;
    });
    connect(appList_, &QListWidget::itemDoubleClicked, this, [this] { OnListDoubleClicked(); });
    return listingPage_;
}

QWidget* DorvanesDlg::BuildModelPage() {
    modelPage_ = new QWidget(upper_);
    auto* models = new QHBoxLayout(modelPage_);
    modelGroup_ = new QButtonGroup(this);
    // LoadTabControls indexes modelButtons_ by the model's value, so ModelRows has to list the
    // models in value order from 0. The button ids carry the same values.
    for (const ModelRow& row : ModelRows()) {
        const int m = static_cast<int>(row.model);
        auto* button = new QRadioButton(row.name, modelPage_);
        button->setObjectName(QString("model%1").arg(m));
        modelGroup_->addButton(button, m);
        models->addWidget(button);
        modelButtons_.push_back(button);
    }
    models->setAlignment(Qt::AlignTop);

    connect(modelGroup_, &QButtonGroup::idClicked, this, &DorvanesDlg::OnModelClicked);
    return modelPage_;
}

QWidget* DorvanesDlg::BuildLinkPage() {
    linkPage_ = new QWidget(upper_);
    auto* link = new QGridLayout(linkPage_);
    auto* linkGroup = new QButtonGroup(this);
    useSerial_ = new QRadioButton("Use Serial Port", linkPage_);
    useSerial_->setObjectName("useSerial");
    useUsb_ = new QRadioButton("Use USB", linkPage_);
    useUsb_->setObjectName("useUsb");
    // Id 1 means USB; OnLinkClicked gets id == 1.
    linkGroup->addButton(useSerial_, 0);
    linkGroup->addButton(useUsb_, 1);
    portLabel_ = new QLabel("Comm Port:", linkPage_);
    portCombo_ = new QComboBox(linkPage_);
    portCombo_->setObjectName("portCombo");
    // Ports come from the options' port table, so every COM entry names the device mapped to it.
    portCombo_->addItems(OfferedPorts(options_.ports));
    auto* baudLabel = new QLabel("Baud Rate:", linkPage_);
    baudCombo_ = new QComboBox(linkPage_);
    baudCombo_->setObjectName("baudCombo");
    // Combo row n is kBaudRates[n], which is what job_.baudIndex stores.
    for (std::uint32_t rate : kBaudRates)
        baudCombo_->addItem(QString::number(rate));
    remarks_ = new QPlainTextEdit(QString(kRemarks).remove('\r'), linkPage_);
    remarks_->setObjectName("remarks");
    remarks_->setReadOnly(true);
    remarks_->setEnabled(false);
    remarks_->setMaximumHeight(80);
    link->addWidget(useSerial_, 0, 0, 1, 2);
    link->addWidget(portLabel_, 1, 0);
    link->addWidget(portCombo_, 1, 1);
    link->addWidget(baudLabel, 2, 0);
    link->addWidget(baudCombo_, 2, 1);
    link->addWidget(useUsb_, 3, 0, 1, 2);
    link->addWidget(remarks_, 4, 0, 1, 2);
    link->setColumnStretch(1, 1);
    link->setRowStretch(5, 1);

    connect(linkGroup, &QButtonGroup::idClicked, this, [this](int id) { OnLinkClicked(id == 1); });
    // activated comes only from the operator, so setCurrentIndex in LoadTabControls does not save
    // anything again.
    connect(portCombo_, &QComboBox::activated, this, &DorvanesDlg::OnPortChanged);
    connect(baudCombo_, &QComboBox::activated, this, &DorvanesDlg::OnBaudChanged);
    return linkPage_;
}

QWidget* DorvanesDlg::BuildEditPage() {
    editPage_ = new QWidget(upper_);
    auto* edit = new QHBoxLayout(editPage_);
    createKey_ = new QPushButton("Create Key File", editPage_);
    createKey_->setObjectName("createKeyFile");
    editParam_ = new QPushButton("Edit Parameter File", editPage_);
    editParam_->setObjectName("editParamFile");
    for (QPushButton* b : {createKey_, editParam_})
        edit->addWidget(b);
    // Each press creates a new modal dialog that lasts only for that press.
    connect(createKey_, &QPushButton::clicked, this, [this] { CreateKeyDlg(this).exec(); });
    connect(editParam_, &QPushButton::clicked, this, [this] { EditParaFile_1(this).exec(); });
    edit->setAlignment(Qt::AlignTop);
    return editPage_;
}

QCheckBox* DorvanesDlg::MakeBox(const char* name) {
    auto* box = new QCheckBox(lower_);
    box->setObjectName(name);
    // clicked comes only from the operator, never from setChecked, so LoadTabControls cannot write
    // a box back into job_.
    connect(box, &QCheckBox::clicked, this,
            [this, box](bool checked) { OnBoxClicked(box, checked); });
    return box;
}

FlatButton* DorvanesDlg::MakeBrowse(const char* name) {
    auto* button = new FlatButton(lower_);
    button->setObjectName(name);
    button->SetFlatIcon(OpenFolderIcon());
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, button] { OnBrowse(button); });
    return button;
}

FileRow DorvanesDlg::MakeFileRow(const char* box, const char* path, const char* browse) {
    FileRow row;
    row.box = MakeBox(box);
    row.path = new QLineEdit(lower_);
    row.path->setObjectName(path);
    // The path fields are read-only; a path changes only through its browse button, which stores
    // it in job_.
    row.path->setReadOnly(true);
    row.browse = MakeBrowse(browse);
    return row;
}

// The lower frame: every row the Application, Driver and System Init tabs place in it.
QGroupBox* DorvanesDlg::BuildDownloadRows() {
    lower_ = new QGroupBox(" Download ", this);
    lower_->setObjectName("downloadGroup");
    rows_ = new QGridLayout(lower_);
    rows_->setColumnStretch(1, 1);
    appBox_ = MakeBox("appCheck");
    appBox_->setText("Application");
    appCombo_ = new QComboBox(lower_);
    appCombo_->setObjectName("appCombo");
    appCombo_->setEditable(true);
    // The combo is editable but never inserts text; OnAppTyped puts back the chosen file.
    appCombo_->setInsertPolicy(QComboBox::NoInsert);
    appCombo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    appCombo_->setMinimumContentsLength(40);
    appBrowse_ = MakeBrowse("appBrowse");
    deleteFilesBox_ = MakeBox("deleteFiles");
    deleteFilesBox_->setText("Delete files");
    // The three rows carry a different job_ field on each tab: Font Lib./Font Lib./Monitor, Param.
    // File/Driver/Bios, and Key File, which is captioned KBD Driver on System Init but never shown
    // there.
    fontOrMonitor_ = MakeFileRow("check1029", "edit1019", "browse1024");
    paramDriverOrBios_ = MakeFileRow("check1031", "edit1021", "browse1026");
    keyFiles_ = MakeFileRow("check1030", "edit1020", "browse1025");
    serialRow_ = BuildSerialRow();

    // Picking an entry makes it the file to download. Typing is undone.
    connect(appCombo_, &QComboBox::activated, this, &DorvanesDlg::OnAppActivated);
    connect(appCombo_->lineEdit(), &QLineEdit::textEdited, this, &DorvanesDlg::OnAppTyped);
    return lower_;
}

// The serial numbers' two texts; their tick box and Rebuild File System are placed beside them.
QWidget* DorvanesDlg::BuildSerialRow() {
    auto* row = new QWidget(lower_);
    auto* serial = new QHBoxLayout(row);
    serial->setContentsMargins(0, 0, 0, 0);
    serialBox_ = MakeBox("serialCheck");
    serialBox_->setText("Serial No.");
    serial1_ = new QLineEdit(row);
    serial1_->setObjectName("serial1");
    // The limits match the serial fields in the table held on the terminal.
    serial1_->setMaxLength(static_cast<int>(kSerialPart1Max));
    serial2_ = new QLineEdit(row);
    serial2_->setObjectName("serial2");
    serial2_->setMaxLength(static_cast<int>(kSerialPart2Max));
    rebuildBox_ = MakeBox("rebuildCheck");
    rebuildBox_->setText("Rebuild File System");
    serial->addWidget(serial1_, 1);
    serial->addWidget(serial2_, 2);

    // textEdited fires only for typing, so the setText calls after a job do not loop back into
    // job_.
    connect(serial1_, &QLineEdit::textEdited, this,
            [this](const QString& text) { job_.serialPart1 = S(text); });
    connect(serial2_, &QLineEdit::textEdited, this,
            [this](const QString& text) { job_.serialPart2 = S(text); });
    return row;
}

// Status line, progress, and the job buttons.
QHBoxLayout* DorvanesDlg::BuildJobBar() {
    auto* bottom = new QHBoxLayout;
    status_ = new QLineEdit(this);
    status_->setObjectName("status");
    status_->setReadOnly(true);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("progress");
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(true);
    progress_->setMaximumWidth(140);
    setBase_ = new QPushButton("Set Base", this);
    setBase_->setObjectName("setBase");
    setBase_->setAutoDefault(false);
    download_ = new QPushButton("&Download", this);
    download_->setObjectName("download");
    // Download is the default button, so Enter starts a download.
    download_->setDefault(true);
    stop_ = new QPushButton("&Stop", this);
    stop_->setObjectName("stop");
    stop_->setAutoDefault(false);
    bottom->addWidget(status_, 1);
    bottom->addWidget(progress_);
    bottom->addWidget(setBase_);
    bottom->addWidget(download_);
    bottom->addWidget(stop_);

    connect(download_, &QPushButton::clicked, this, &DorvanesDlg::OnDownload);
    connect(stop_, &QPushButton::clicked, this, &DorvanesDlg::OnStop);
    // The base station on the port the Setting tab chose, always over the serial port.
    connect(setBase_, &QPushButton::clicked, this, [this] {
        // Set Base is ignored while a job runs or when the model is not the Q14-S1, even if the
        // button should somehow be enabled.
        if (jobActive_ || job_.posModel != PosModel::Q14S1) return;
        SetBasePara dialog(job_, options_.ports, host_, this);
        dialog.exec();
    });
    return bottom;
}

// The About box, reached from the window's context menu or F1.
void DorvanesDlg::AddAboutAction() {
    auto* about = new QAction("About Dorvanes(&A)...", this);
    about->setShortcut(QKeySequence::HelpContents);
    connect(about, &QAction::triggered, this, &DorvanesDlg::ShowAbout);
    addAction(about);
    // The window's right-click menu lists its actions, here the About entry.
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

// Includes every page and download row. The link controls and the listing widgets hide with their
// pages; Set Base is shown again only by ShowModelRows.
void DorvanesDlg::HideAllControls() {
    for (QWidget* w : std::initializer_list<QWidget*>{listingPage_,
                                                      modelPage_,
                                                      linkPage_,
                                                      editPage_,
                                                      lower_,
                                                      appBox_,
                                                      appCombo_,
                                                      appBrowse_,
                                                      deleteFilesBox_,
                                                      fontOrMonitor_.box,
                                                      fontOrMonitor_.path,
                                                      fontOrMonitor_.browse,
                                                      paramDriverOrBios_.box,
                                                      paramDriverOrBios_.path,
                                                      paramDriverOrBios_.browse,
                                                      keyFiles_.box,
                                                      keyFiles_.path,
                                                      keyFiles_.browse,
                                                      serialBox_,
                                                      serialRow_,
                                                      rebuildBox_,
                                                      setBase_,
                                                      download_,
                                                      stop_,
                                                      status_,
                                                      progress_})
        w->hide();
}

// Each widget is taken out of the grid before it is added again, so a widget moved between rows is
// never in the layout twice. ApplyControlStates may disable the row again afterwards.
void DorvanesDlg::PlaceRow(int row, QCheckBox* box, QWidget* path, QWidget* browse) {
    for (QWidget* w : {static_cast<QWidget*>(box), path, browse}) {
        rows_->removeWidget(w);
        w->show();
    }
    rows_->addWidget(box, row, 0);
    rows_->addWidget(path, row, 1);
    rows_->addWidget(browse, row, 2);
    box->setEnabled(true);
    browse->setEnabled(true);
}

void DorvanesDlg::PlaceRow(int row, const FileRow& fileRow) {
    PlaceRow(row, fileRow.box, fileRow.path, fileRow.browse);
}

void DorvanesDlg::ShowTabLayout(int tab) {
    upper_->setTitle(kUpperCaptions[tab]);
    if (tab == kTabApplication) {
        listingPage_->show();
        ShowApplicationRows();
    } else if (tab == kTabDriver || tab == kTabSystemInit) {
        modelPage_->show();
        ShowModelRows(tab);
    } else if (tab == kTabSetting) {
        linkPage_->show();
    } else {
        editPage_->show();
    }
    // Tabs 0-2 download files; Setting and Edit Files hide the lower frame and the job bar.
    const bool downloadTab = tab <= kTabSystemInit;
    lower_->setVisible(downloadTab);
    for (QWidget* w : std::initializer_list<QWidget*>{download_, stop_, status_, progress_})
        w->setVisible(downloadTab);
    download_->setEnabled(true);
    stop_->setEnabled(false);
    // The combo's text is cleared on every tab change; RefillAppCombo puts the chosen file back on
    // the Application tab.
    appCombo_->setEditText(QString());
}

// Rows 0-4 hold application, font, parameter files, keys and serial numbers. Delete files sits in
// column 3 of row 0, and Rebuild File System in column 3 of row 4.
void DorvanesDlg::ShowApplicationRows() {
    fontOrMonitor_.box->setText("Font Lib.");
    paramDriverOrBios_.box->setText("Param. File");
    keyFiles_.box->setText("Key File");
    rows_->removeWidget(deleteFilesBox_);
    for (QWidget* w : std::initializer_list<QWidget*>{serialBox_, serialRow_, rebuildBox_})
        rows_->removeWidget(w);
    PlaceRow(0, appBox_, appCombo_, appBrowse_);
    rows_->addWidget(deleteFilesBox_, 0, 3);
    deleteFilesBox_->show();
    PlaceRow(1, fontOrMonitor_);
    PlaceRow(2, paramDriverOrBios_);
    PlaceRow(3, keyFiles_);
    // The serial numbers line up with the rows above; the two texts span path and button.
    rows_->addWidget(serialBox_, 4, 0);
    rows_->addWidget(serialRow_, 4, 1, 1, 2);
    rows_->addWidget(rebuildBox_, 4, 3);
    for (QWidget* w : std::initializer_list<QWidget*>{serialBox_, serialRow_, rebuildBox_})
        w->show();
}

// The Driver and System Init tabs: the model's main image first, then the font or monitor.
void DorvanesDlg::ShowModelRows(int tab) {
    const bool driver = tab == kTabDriver;
    paramDriverOrBios_.box->setText(driver ? "Driver" : "Bios");
    fontOrMonitor_.box->setText(driver ? "Font Lib." : "Monitor");
    // The keyboard driver row takes its caption but is never shown.
    if (!driver) keyFiles_.box->setText("KBD Driver");
    // The model's main image goes in row 0 on these tabs, unlike the Application tab, where that
    // row is the font.
    PlaceRow(0, paramDriverOrBios_);
    PlaceRow(1, fontOrMonitor_);
    if (driver) setBase_->show();
}

// Setting checks and texts here emits no clicked, textEdited or activated, so loading never writes
// back into job_ or saves.
void DorvanesDlg::LoadTabControls(int tab) {
    if (tab == kTabApplication) {
        appBox_->setChecked(job_.appEnabled);
        RefillAppCombo();
        fontOrMonitor_.path->setText(Q(job_.fontFile));
        fontOrMonitor_.box->setChecked(job_.fontEnabled);
        paramDriverOrBios_.path->setText(Q(JoinFileList(job_.paramFiles)));
        paramDriverOrBios_.box->setChecked(job_.paramEnabled);
        keyFiles_.path->setText(Q(JoinFileList(job_.keyFiles)));
        keyFiles_.box->setChecked(job_.keyEnabled);
        deleteFilesBox_->setChecked(job_.deleteParamFiles);
        rebuildBox_->setChecked(job_.rebuildFs);
        serialBox_->setChecked(job_.serialEnabled);
        serial1_->setText(Q(job_.serialPart1));
        serial2_->setText(Q(job_.serialPart2));
    } else if (tab == kTabDriver || tab == kTabSystemInit) {
        modelButtons_[static_cast<std::size_t>(job_.posModel)]->setChecked(true);
        const bool driver = tab == kTabDriver;
        paramDriverOrBios_.path->setText(Q(driver ? job_.driverFile : job_.biosFile));
        paramDriverOrBios_.box->setChecked(driver ? job_.driverEnabled : job_.biosEnabled);
        fontOrMonitor_.path->setText(Q(driver ? job_.driverFontFile : job_.monitorFile));
        fontOrMonitor_.box->setChecked(driver ? job_.driverFontEnabled : job_.monitorEnabled);
    } else if (tab == kTabSetting) {
        (job_.useUsb ? useUsb_ : useSerial_)->setChecked(true);
        // A port beyond the sixteen offered (COM17-COM32 from the file) is shown, not changed.
        while (portCombo_->count() <= job_.portIndex)
            portCombo_->addItem(QString("COM%1").arg(portCombo_->count() + 1));
        portCombo_->setCurrentIndex(job_.portIndex);
        portLabel_->setEnabled(true);
        portCombo_->setEnabled(true);
        // An index beyond the table is clamped to the last rate inside job_ itself, so it is also
        // the value that the next Save stores.
        if (job_.baudIndex > kBaudRates.size() - 1) job_.baudIndex = kBaudRates.size() - 1;
        baudCombo_->setCurrentIndex(job_.baudIndex);
    }
    ApplyControlStates();
}

void DorvanesDlg::RefillAppCombo() {
    // The combo's signals are blocked while its entries are rebuilt.
    const QSignalBlocker block(appCombo_);
    appCombo_->clear();
    for (const std::string& path : ListedAppFiles(job_.appFiles))
        appCombo_->addItem(Q(path));
    // job_.appFiles must never be empty: its first entry is always read as the chosen file.
    appCombo_->setEditText(Q(job_.appFiles[0]));
}

// Every enabled state comes from jobActive_, tab_ and the model, so calling this at any time gives
// the same result for the same state.
void DorvanesDlg::ApplyControlStates() {
    const bool idle = !jobActive_;
    // What starts a job or changes the tab.
    refresh_->setEnabled(idle);
    delete_->setEnabled(idle && appList_->count() > 0);
    tabs_->setEnabled(idle);
    for (QRadioButton* b : modelButtons_)
        b->setEnabled(idle);
    stop_->setEnabled(!idle);
    // Every control a job reads, on every tab (they share controls): while a job runs the window
    // shows what is being sent, and the job's results land in fields nobody typed into.
    for (QWidget* w : std::initializer_list<QWidget*>{
             appList_, appBox_, appCombo_, appBrowse_, deleteFilesBox_, fontOrMonitor_.path,
             paramDriverOrBios_.path, keyFiles_.box, keyFiles_.path, keyFiles_.browse, serialBox_,
             serial1_, serial2_, rebuildBox_, useSerial_, useUsb_, portLabel_, portCombo_,
             baudCombo_})
        w->setEnabled(idle);
    // The rows the Driver and System Init tabs share follow the model.
    ModelRules rules;
    // On the Driver and System Init tabs, RulesFor decides whether each of the two shared rows may
    // be ticked and browsed for this model.
    if (tab_ == kTabDriver || tab_ == kTabSystemInit)
        rules = RulesFor(static_cast<JobTab>(tab_), job_.posModel);
    paramDriverOrBios_.box->setEnabled(idle && rules.driverOrBios);
    paramDriverOrBios_.browse->setEnabled(idle && rules.driverOrBios);
    fontOrMonitor_.box->setEnabled(idle && rules.fontOrMonitor);
    fontOrMonitor_.browse->setEnabled(idle && rules.fontOrMonitor);
    UpdateJobButtons();
}

// Download where the tab and model have a job, Set Base for the Q14-S1 only, and the tools that
// later versions bring: enabled only where they work.
void DorvanesDlg::UpdateJobButtons() {
    const bool idle = !jobActive_;
    setBase_->setEnabled(idle && job_.posModel == PosModel::Q14S1);
    // On the Setting and Edit Files tabs Download is hidden, so it is not changed here.
    if (tab_ == kTabApplication) {
        download_->setEnabled(idle);
        download_->setToolTip(QString());
    } else if (tab_ == kTabDriver || tab_ == kTabSystemInit) {
        const bool served = RulesFor(static_cast<JobTab>(tab_), job_.posModel).download;
        download_->setEnabled(idle && served);
        download_->setToolTip(served ? QString()
                                     : QString("The Driver download does not serve the %1.")
                                           .arg(PosModelName(job_.posModel)));
    }
}

// This reflects what the screen shows, not job_, so the check before a download sees the same
// ticks the operator sees.
ShownRows DorvanesDlg::RowsOnScreen() const {
    ShownRows rows;
    rows.app = appBox_->isChecked();
    rows.fontOrMonitor = fontOrMonitor_.box->isChecked();
    rows.paramDriverOrBios = paramDriverOrBios_.box->isChecked();
    rows.key = keyFiles_.box->isChecked();
    rows.serial = serialBox_->isChecked();
    rows.rebuild = rebuildBox_->isChecked();
    rows.appText = S(appCombo_->currentText());
    rows.fontOrMonitorText = S(fontOrMonitor_.path->text());
    rows.paramDriverOrBiosText = S(paramDriverOrBios_.path->text());
    rows.keyText = S(keyFiles_.path->text());
    return rows;
}

// Only the check boxes and serial texts of the current tab are copied. Paths already live in job_,
// since only browsing sets them.
void DorvanesDlg::ReadControls() {
    if (tab_ == kTabApplication) {
        job_.appEnabled = appBox_->isChecked();
        job_.fontEnabled = fontOrMonitor_.box->isChecked();
        job_.paramEnabled = paramDriverOrBios_.box->isChecked();
        job_.keyEnabled = keyFiles_.box->isChecked();
        job_.serialEnabled = serialBox_->isChecked();
        job_.deleteParamFiles = deleteFilesBox_->isChecked();
        // Stop unticks the box on screen only; a refresh of the rows must not tick it again.
        job_.rebuildFs = rebuildBox_->isChecked();
        job_.serialPart1 = S(serial1_->text());
        job_.serialPart2 = S(serial2_->text());
    } else if (tab_ == kTabDriver) {
        job_.driverEnabled = paramDriverOrBios_.box->isChecked();
        job_.driverFontEnabled = fontOrMonitor_.box->isChecked();
    } else if (tab_ == kTabSystemInit) {
        job_.biosEnabled = paramDriverOrBios_.box->isChecked();
        job_.monitorEnabled = fontOrMonitor_.box->isChecked();
    }
}

void DorvanesDlg::Save() {
    // Paths are checked when chosen, so every text fits; the file is written whole or not at all.
    StoreJobInSettings(job_, static_cast<JobTab>(tab_), record_);
    SaveSettings(settingsPath_, record_);
}

bool DorvanesDlg::RefusedAsTooLong(const std::string& text, bool list) {
    // The limit shown is the field size less one. A list is measured as the joined text of all its
    // paths.
    if (list ? FitsListField(text) : FitsPathField(text)) return false;
    const QString limit = list ? QString(
                                     "The chosen files' paths together need more than %1 "
                                     "characters; they were not taken.")
                                     .arg(kListFieldSize - 1)
                               : QString(
                                     "The path has more than %1 characters and was not "
                                     "taken:\n%2")
                                     .arg(kPathFieldSize - 1)
                                     .arg(Q(text));
    showMessage_("Path too long", limit, MessageIcon::Warning);
    return true;
}

void DorvanesDlg::OnTabChanged(int tab) {
    // The tab bar reports -1 when it has no current tab.
    if (tab < 0) return;
    HideAllControls();
    // tab_ changes before loading, because ApplyControlStates reads it.
    tab_ = tab;
    status_->clear();
    ShowTabLayout(tab);
    LoadTabControls(tab);
}

void DorvanesDlg::OnDownload() {
    // A second press while a job runs must neither start one nor clear that job's Stop.
    if (jobActive_ || station_.Running()) return;
    // Ticks on screen are copied first, and an earlier Stop is cleared so that it cannot end this
    // job.
    ReadControls();
    station_.Context().stopRequested.store(0);
    if (!HasSomethingToDownload(static_cast<JobTab>(tab_), job_.posModel, RowsOnScreen())) {
        status_->setText("Download File not Selected!");
        return;
    }
    job_.tab = static_cast<JobTab>(tab_);
    if (tab_ == kTabDriver || tab_ == kTabSystemInit) {
        // The settings are saved before the job starts, so a job that hangs does not lose them.
        Save();
        SetProgressValue(-1);
        StartWindowJob(WindowJob::Other, [this] {
            // The lambda runs inside StartWindowJob, while tab_ still has the value tested here.
            return tab_ == kTabDriver ? station_.Driver(job_) : station_.SystemInit(job_);
        });
        return;
    }
    // Setting and Edit Files start nothing.
    if (tab_ != kTabApplication) return;
    job_.rebuildFs = rebuildBox_->isChecked();
    Save();
    ApplicationJobState& state = station_.State();
    state.currentListIndex = currentListIndex_;
    // The serial numbers in the state are cleared, so an empty pair afterwards means the job wrote
    // none.
    state.serialPart1.clear();
    state.serialPart2.clear();
    ApplicationJobDialogs dialogs;
    dialogs.askOwner = [this](const AppDirectory& dir, int current) -> std::optional<int> {
        // The question is asked through host_.Ask. A closing window, or no answer from Ask, gives
        // std::nullopt.
        auto answer = host_.Ask<std::optional<int>>([this, &dir, current]() -> std::optional<int> {
            if (host_.Closing()) return std::nullopt;
            return AskOwnerApplication(dir, current, this);
        });
        // The two optional layers collapse into one: no answer and no choice both mean no owner.
        return answer ? *answer : std::nullopt;
    };
    dialogs.askPassword = [this]() -> std::optional<std::string> {
        auto answer = host_.Ask<std::optional<std::string>>([this]() -> std::optional<std::string> {
            if (host_.Closing()) return std::nullopt;
            return AskSuperPassword(this);
        });
        return answer ? *answer : std::nullopt;
    };
    SetProgressValue(-1);
    // The numbers sent are kept, so that the warning after the job can name them.
    serialsSent_ = job_.serialEnabled;
    sentSerial1_ = job_.serialPart1;
    sentSerial2_ = job_.serialPart2;
    // dialogs is captured by reference and moved into Download during the start call, while it
    // still exists. A start that fails expects no serial number warning.
    if (!StartWindowJob(WindowJob::Application,
                        [this, &dialogs] { return station_.Download(job_, std::move(dialogs)); }))
        serialsSent_ = false;
}

bool DorvanesDlg::StartJob(JobFunction job) {
    SetProgressValue(-1);
    // job is moved into the station during start(), before StartJob returns.
    return StartWindowJob(WindowJob::Other,
                          [this, &job] { return station_.Start(job_, std::move(job)); });
}

bool DorvanesDlg::StartWindowJob(WindowJob kind, const std::function<bool()>& start) {
    if (jobActive_ || station_.Running()) return false;
    // Set first: the station disables the controls before it returns, and the job's calls follow.
    runningJob_ = kind;
    if (start()) return true;
    // When the start failed and no worker runs, the window's job state is reset, since
    // DisableJobControls may already have set jobActive_.
    if (!station_.Running()) {
        runningJob_ = WindowJob::None;
        jobActive_ = false;
        ApplyControlStates();
    }
    return false;
}

void DorvanesDlg::OnWorkerReturned(ResultCode code) {
    // The worker is joined before its state is read.
    station_.Wait();
    const WindowJob finished = runningJob_;
    runningJob_ = WindowJob::None;
    // A rebuild wipes the terminal: it is asked for again before every job, never left ticked.
    if (finished == WindowJob::Application) {
        job_.rebuildFs = false;
        rebuildBox_->setChecked(false);
        // Only this job moves the list position.
        currentListIndex_ = station_.State().currentListIndex;
    }
    // This runs before the closing check, so numbers a job wrote are saved even while the window
    // closes.
    const std::string repeated = TakeNextSerialNumbers();
    // A closing window keeps its controls as they are.
    if (station_.Context().closing.load()) {
        emit JobFinished(code);
        return;
    }
    // On other tabs the serial fields are filled from job_ at the next change back to Application.
    if (finished == WindowJob::Application && tab_ == kTabApplication) {
        serial1_->setText(Q(job_.serialPart1));
        serial2_->setText(Q(job_.serialPart2));
    }
    // jobActive_ is cleared only here, because EnableJobControls ignores a request that comes
    // while it is still set.
    jobActive_ = false;
    ApplyControlStates();
    download_->setFocus();
    if (!repeated.empty()) {
        showMessage_("Remarks",
                     Q(repeated) + "\nType the next serial numbers before the next download.",
                     MessageIcon::Warning);
    }
    emit JobFinished(code);
}

// When the last application job wrote new serial numbers, they are taken into job_ and saved, and
// the warning text for the numbers that were sent is returned. Otherwise the result is an empty
// string. serialsSent_ is cleared, so a second call returns nothing.
std::string DorvanesDlg::TakeNextSerialNumbers() {
    if (!serialsSent_) return {};
    serialsSent_ = false;
    const ApplicationJobState& state = station_.State();
    // Empty: the job did not write them.
    if (state.serialPart1.empty() && state.serialPart2.empty()) return {};
    job_.serialPart1 = state.serialPart1;
    job_.serialPart2 = state.serialPart2;
    // At once, not at closing: after a crash the next terminal must not get these numbers again.
    Save();
    return SerialRepeatWarning(sentSerial1_, sentSerial2_);
}

void DorvanesDlg::OnStop() {
    station_.RequestStop();
    // Only the box is unticked; OnWorkerReturned clears job_.rebuildFs once the job ends.
    rebuildBox_->setChecked(false);
}

void DorvanesDlg::OnRefresh() {
    if (jobActive_) return;
    SetProgressValue(-1);
    StartWindowJob(WindowJob::Listing, [this] { return station_.List(job_); });
}

void DorvanesDlg::OnDelete() {
    if (jobActive_) return;
    // Ticks on screen go into job_ first, since the deletion runs with job_.
    ReadControls();
    // Only a line the operator sees selected goes; the keyboard focus alone chooses nothing.
    const QList<QListWidgetItem*> selected = appList_->selectedItems();
    const int line = selected.isEmpty() ? -1 : appList_->row(selected.front());
    if (line < 0) {
        status_->setText("No Application!");
        return;
    }
    if (!ConfirmDeletion(line)) return;
    SetProgressValue(-1);
    // line is captured by value; the list may be refilled while the job runs.
    StartWindowJob(WindowJob::Deletion, [this, line] { return station_.Delete(job_, line); });
}

bool DorvanesDlg::ConfirmDeletion(int line) {
    const AppDirectory& dir = station_.Directory();
    // A line the directory does not cover is described from its text in the list instead.
    const QString question = static_cast<std::size_t>(line) < dir.listLines.size()
                                 ? Q(DeletionQuestion(dir, static_cast<std::size_t>(line)))
                                 : QString("Delete the application \"%1\" from the terminal?")
                                       .arg(appList_->item(line)->text().trimmed());
    QMessageBox box(QMessageBox::Question, "Delete Application", question,
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is both the default and the Escape answer, so only an explicit Yes deletes.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void DorvanesDlg::OnAppActivated(int index) {
    // The ticks are read first, because RefillAppCombo and the tick on the Application box would
    // otherwise be built from older job_ values.
    ReadControls();
    if (index < 0) return;
    // The chosen entry goes to MoveAppFileToFront, and appFiles[0] is what the combo shows and
    // what is downloaded.
    MoveAppFileToFront(job_.appFiles, static_cast<std::size_t>(index));
    job_.appEnabled = true;
    appBox_->setChecked(true);
    RefillAppCombo();
    Save();
}

void DorvanesDlg::OnAppTyped() {
    // The combo only offers chosen files; typed text is never taken.
    appCombo_->setEditText(Q(job_.appFiles[0]));
}

// Boxes used only on the Application tab are ignored on other tabs. The shared rows write the
// field of the tab in view. Nothing is saved until the next Save.
void DorvanesDlg::OnBoxClicked(QCheckBox* box, bool checked) {
    const bool application = tab_ == kTabApplication;
    const bool driver = tab_ == kTabDriver;
    if (box == appBox_ && application) job_.appEnabled = checked;
    if (box == deleteFilesBox_ && application) job_.deleteParamFiles = checked;
    if (box == serialBox_ && application) job_.serialEnabled = checked;
    if (box == rebuildBox_ && application) job_.rebuildFs = checked;
    if (box == keyFiles_.box && application) job_.keyEnabled = checked;
    if (box == fontOrMonitor_.box) {
        (application ? job_.fontEnabled
         : driver    ? job_.driverFontEnabled
                     : job_.monitorEnabled) = checked;
    }
    if (box == paramDriverOrBios_.box) {
        (application ? job_.paramEnabled
         : driver    ? job_.driverEnabled
                     : job_.biosEnabled) = checked;
    }
}

void DorvanesDlg::OnModelClicked(int model) {
    // Clicks from a hidden model page do nothing.
    if (tab_ != kTabDriver && tab_ != kTabSystemInit) return;
    job_.posModel = static_cast<PosModel>(model);
    // The rules follow the new model at once: which rows work, whether Download does, and whether
    // Set Base does.
    ApplyControlStates();
    Save();
}

void DorvanesDlg::OnLinkClicked(bool usb) {
    job_.useUsb = usb;
    portLabel_->setEnabled(true);
    portCombo_->setEnabled(true);
    Save();
}

void DorvanesDlg::OnPortChanged(int index) {
    if (index < 0) return;
    job_.portIndex = static_cast<std::uint8_t>(index);
    Save();
}

void DorvanesDlg::OnBaudChanged(int index) {
    if (index < 0) return;
    job_.baudIndex = static_cast<std::uint8_t>(index);
    // The block divisor always follows the chosen rate.
    job_.blockDivisor = BlockDivisorFor(job_.baudIndex);
    Save();
}

void DorvanesDlg::OnListDoubleClicked() {
    const int line = appList_->currentRow();
    // The directory belongs to the worker while a job runs.
    if (line < 0 || station_.Running()) return;
    currentListIndex_ = line;
    const std::string text = TrimTrailingSpaces(S(appList_->item(line)->text()));
    // A line carrying the error marker shows only the advice to delete it, never the info dialog.
    if (text.find(kErrorAppMarker) != std::string::npos) {
        showMessage_("Remarks", "Application File Error.  Please Delete It And Download Again",
                     MessageIcon::Warning);
        return;
    }
    // Each line keeps the directory entry it was built from, so equal names cannot mix up.
    const AppDirectory& dir = station_.Directory();
    if (static_cast<std::size_t>(line) >= dir.listEntries.size()) return;
    DispAppInfo info(dir, dir.listEntries[static_cast<std::size_t>(line)], this);
    info.exec();
}

void DorvanesDlg::OnBrowse(FlatButton* button) {
    // Ticks on screen are saved first, because BrowseSingle and BrowseList reload the controls
    // from job_.
    ReadControls();
    if (button == appBrowse_ && tab_ == kTabApplication) {
        BrowseApplication();
    } else if (button == fontOrMonitor_.browse) {
        if (tab_ == kTabApplication)
            BrowseSingle(job_.fontFile, job_.fontEnabled, "Font Library File (*.bin)");
        else if (tab_ == kTabDriver)
            BrowseSingle(job_.driverFontFile, job_.driverFontEnabled, "Font Library File (*.bin)");
        else if (tab_ == kTabSystemInit)
            BrowseSingle(job_.monitorFile, job_.monitorEnabled, "Monitor File (*.dwn *.bin)");
    } else if (button == paramDriverOrBios_.browse) {
        if (tab_ == kTabApplication) {
            // The first chosen parameter file, if there is one, helps pick where the dialog opens.
            const std::string first = job_.paramFiles.empty() ? std::string() : job_.paramFiles[0];
            BrowseList(job_.paramFiles, job_.paramEnabled, "Parameter Files (*)",
                       Q(ParamDialogInitialName(S(appCombo_->currentText()), first)));
        } else if (tab_ == kTabDriver) {
            BrowseSingle(job_.driverFile, job_.driverEnabled, "Driver File (*.Elf *.bin)");
        } else if (tab_ == kTabSystemInit) {
            BrowseSingle(job_.biosFile, job_.biosEnabled, "Bios File (*.dwn *.bin)");
        }
    } else if (button == keyFiles_.browse && tab_ == kTabApplication) {
        BrowseList(job_.keyFiles, job_.keyEnabled, "Key File (*)",
                   job_.keyFiles.empty() ? QString() : Q(job_.keyFiles[0]));
    }
}

void DorvanesDlg::BrowseApplication() {
    const QString images = "Application File (*.dwn *.bin)";
    const QString lists = "Application Config file (*.txt)";
    FileRequest request;
    // The first filter in a ";;" list is the one the dialog starts with. AppDialogListsConfigFirst
    // chooses between the config lists and the images based on the current file.
    request.filter =
        AppDialogListsConfigFirst(job_.appFiles[0]) ? lists + ";;" + images : images + ";;" + lists;
    request.initialName = Q(job_.appFiles[0]);
    const QStringList chosen = chooseFiles_(request);
    if (chosen.isEmpty()) return;
    // Only the first chosen file is taken.
    InsertAppPath(S(chosen.front()));
}

void DorvanesDlg::InsertAppPath(const std::string& path) {
    if (RefusedAsTooLong(path, false)) return;
    dorvanes::InsertAppPath(job_.appFiles, path);
    job_.appEnabled = true;
    // The combo is refilled only on the Application tab; another tab loads it when the Application
    // tab comes back.
    if (tab_ == kTabApplication) {
        appBox_->setChecked(true);
        RefillAppCombo();
    }
    Save();
}

void DorvanesDlg::BrowseSingle(std::string& field, bool& enabled, const QString& filter) {
    FileRequest request;
    request.filter = filter;
    request.initialName = Q(field);
    const QStringList chosen = chooseFiles_(request);
    if (chosen.isEmpty()) return;
    const std::string path = S(chosen.front());
    // A cancelled or overlong choice leaves the field and its tick as they were; a taken file
    // ticks its row.
    if (RefusedAsTooLong(path, false)) return;
    field = path;
    enabled = true;
    LoadTabControls(tab_);
    Save();
}

void DorvanesDlg::BrowseList(std::vector<std::string>& list, bool& enabled, const QString& filter,
                             const QString& initialName) {
    FileRequest request;
    request.filter = filter;
    request.initialName = initialName;
    request.multiple = true;
    const QStringList chosen = chooseFiles_(request);
    if (chosen.isEmpty()) return;
    std::vector<std::string> files;
    for (const QString& path : chosen) {
        // Choosing six files keeps the first kMaxChosenFiles, and only those are measured against
        // the list field.
        if (files.size() == kMaxChosenFiles)
            break;  // the rest are dropped, as the terminal takes four
        files.push_back(S(path));
    }
    // A list that is too long is refused whole; the earlier list stays.
    if (RefusedAsTooLong(JoinFileList(files), true)) return;
    list = std::move(files);
    enabled = true;
    LoadTabControls(tab_);
    Save();
}

void DorvanesDlg::ShowAbout() {
    QMessageBox box(this);
    box.setWindowTitle("About Dorvanes");
    box.setIconPixmap(ProgramIcon().pixmap(32, 32));
    box.setText("Dorvanes 3.3");
    box.addButton("Ok", QMessageBox::AcceptRole);
    box.exec();
}

void DorvanesDlg::SetStatusText(const std::string& text) {
    status_->setText(Q(text));
}

void DorvanesDlg::SetProgressValue(int percent) {
    // A negative value resets the bar so that no percentage shows; anything above 100 shows as
    // 100.
    if (percent < 0)
        progress_->reset();
    else
        progress_->setValue(std::min(percent, 100));
}

void DorvanesDlg::ShowMessageBox(const QString& caption, const QString& text, MessageIcon icon) {
    showMessage_(caption, text, icon);
}

void DorvanesDlg::DisableJobControls() {
    // A job start calls this through host_, so jobActive_ is set before the job's first call.
    jobActive_ = true;
    ApplyControlStates();
}

void DorvanesDlg::EnableJobControls() {
    if (station_.Context().closing.load()) return;
    // A job's end step asks before its worker has returned: the controls come back once the
    // window has taken the job's results (OnWorkerReturned).
    if (jobActive_) return;
    ApplyControlStates();
    download_->setFocus();
}

void DorvanesDlg::FillApplicationList(const std::vector<std::string>& lines, int selected) {
    // Every Refresh, Delete or download replaces all the lines.
    appList_->clear();
    for (const std::string& line : lines)
        appList_->addItem(Q(line));
    // After a Refresh or a Delete the operator chooses the line: Delete never acts on a line the
    // window chose by itself.
    const bool operatorChooses =
        runningJob_ == WindowJob::Listing || runningJob_ == WindowJob::Deletion;
    // Only after other jobs does the line the job names become the current one.
    if (!operatorChooses && selected >= 0 && selected < appList_->count())
        appList_->setCurrentRow(selected);
}

void DorvanesDlg::StopAndWaitForWorker() {
    // The worker never waits on this thread once closing is set, so joining cannot hang.
    station_.Close();
}

void DorvanesDlg::closeEvent(QCloseEvent* event) {
    // closed_ makes a second close, such as Escape after the close box, do nothing more.
    if (!closed_) {
        closed_ = true;
        // Stop and closing are set before the join, so the worker ends instead of waiting for the
        // window.
        station_.Context().stopRequested.store(1);
        station_.Context().closing.store(true);
        // The screen's ticks are saved before the worker is joined, in case joining takes a while.
        ReadControls();
        Save();
        StopAndWaitForWorker();
        // Serial numbers the stopped job already wrote are never offered again.
        TakeNextSerialNumbers();
        // The link is closed last, once no worker can use it.
        station_.Link().LinkClose();
    }
    event->accept();
}

void DorvanesDlg::reject() {
    // Escape closes the window the same way as its close box.
    close();
}

}  // namespace dorvanes::ui
