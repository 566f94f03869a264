/*
 * Shows one directory entry's information block in read-only fields, together with its program
 * file's size and its parameter files. Parameter files are the entries whose owner equals the
 * application's number and whose type is above 3. They are copied into paramFiles_ so that the
 * list rows line up with them. Selecting a row calls ShowParamSize, which shows that file's size
 * through FormatFileSize. An entry index outside the directory gives default, empty fields and no
 * files.
 */
#include "ui/disp_app_info.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdint>
#include <string>

#include "formats/app_image.h"
#include "formats/bytes.h"

namespace dorvanes::ui {

namespace {

// Types 0-3 are the programs and system files; parameter files come above them.
constexpr std::uint8_t kHighestNonParamType = 3;

// Terminal texts are single bytes; Latin-1 shows every byte as some character.
QString FromTerminal(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Each field is read-only, with its cursor at the start so that a long text shows its beginning.
QLineEdit* AddField(QFormLayout* form, const QString& label, const QString& name,
                    const QString& text) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    edit->setCursorPosition(0);
    form->addRow(label, edit);
    return edit;
}

}  // namespace

QString FormatFileSize(std::uint32_t size) {
    // The 32-bit size is read as signed: 0xFFFFFFFF shows as "-1". It is widened to 64 bits so
    // that negating -2147483648 gives 2147483648 without overflow.
    const auto value = static_cast<std::int64_t>(static_cast<std::int32_t>(size));
    // Grouping works on digits only, so the sign goes in front afterwards.
    const std::string digits = std::to_string(value < 0 ? -value : value);
    // For example, 1234567 becomes "1,234,567".
    const std::string grouped = GroupThousands(digits);
    return QString::fromStdString(value < 0 ? "-" + grouped : grouped);
}

DispAppInfo::DispAppInfo(const AppDirectory& dir, std::size_t entry, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Application Info"));

    // An index past the directory (a stale list) shows empty fields rather than reading beyond it.
    static const AppInfoBlock kNoInfo{};
    // This check guards every use of entry below: the block, the program file lookup and the
    // parameter files.
    const bool known = entry < dir.appInfoRecord.size();
    const AppInfoBlock& info = known ? dir.appInfoRecord[entry] : kNoInfo;

    auto* content = new QGroupBox(QStringLiteral(" Content "));
    auto* form = new QFormLayout;
    AddField(form, QStringLiteral("App. Name:"), QStringLiteral("appName"),
             FromTerminal(info.Name()));
    AddField(form, QStringLiteral("App. ID:"), QStringLiteral("appId"), FromTerminal(info.AppId()));
    AddField(form, QStringLiteral("Provider:"), QStringLiteral("provider"),
             FromTerminal(info.Provider()));
    AddField(form, QStringLiteral("Descriptor:"), QStringLiteral("descriptor"),
             FromTerminal(info.Descriptor()));
    AddField(form, QStringLiteral("Load Time:"), QStringLiteral("loadTime"),
             FromTerminal(FormatLoadTime(info)));
    AddField(form, QStringLiteral("Version:"), QStringLiteral("version"),
             FromTerminal(info.Version()));
    AddField(form, QStringLiteral("App. Num:"), QStringLiteral("appNum"),
             QString::number(info.AppNumber()));
    AddField(form, QStringLiteral("Main Addr:"), QStringLiteral("mainAddr"),
             FromTerminal(FormatAddress(info.MainAddress())));
    AddField(form, QStringLiteral("Event Addr:"), QStringLiteral("eventAddr"),
             FromTerminal(FormatAddress(info.EventAddress())));

    // The program file is found by the name the directory derives for the entry; when it is
    // missing, the size shows "0".
    const TerminalFileEntry* program = known ? dir.FindFile(dir.ProgramFileName(entry)) : nullptr;
    AddField(form, QStringLiteral("File Size:"), QStringLiteral("fileSize"),
             program != nullptr ? FormatFileSize(program->Size()) : QStringLiteral("0"));

    for (const auto& file : dir.fileEntries) {
        // known keeps the default block's application number from matching the owners of real
        // files.
        if (known && file.Owner() == info.AppNumber() && file.Type() > kHighestNonParamType) {
            paramFiles_.push_back(file);
        }
    }

    auto* paramGroup = new QGroupBox(QStringLiteral(" Parameter Files List "));
    paramList_ = new QListWidget;
    paramList_->setObjectName(QStringLiteral("paramList"));
    paramList_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const auto& file : paramFiles_)
        paramList_->addItem(FromTerminal(file.Name()));
    paramSize_ = new QLineEdit;
    paramSize_->setObjectName(QStringLiteral("paramSize"));
    paramSize_->setReadOnly(true);
    auto* sizeColumn = new QVBoxLayout;
    sizeColumn->addWidget(new QLabel(QStringLiteral("File Size:")));
    sizeColumn->addWidget(paramSize_);
    sizeColumn->addStretch();
    auto* paramLayout = new QHBoxLayout(paramGroup);
    paramLayout->addWidget(paramList_, 1);
    paramLayout->addLayout(sizeColumn);
    // The connection is made before the first row is selected, so the first parameter file's size
    // shows at once; with no files the size stays empty.
    connect(paramList_, &QListWidget::currentRowChanged, this, &DispAppInfo::ShowParamSize);
    if (!paramFiles_.empty()) paramList_->setCurrentRow(0);

    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->addLayout(form);
    contentLayout->addWidget(paramGroup);

    auto* buttons = new QDialogButtonBox;
    auto* ok = buttons->addButton(QStringLiteral("Ok"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    // Ok is the default button, so Enter closes the dialog.
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(content);
    layout->addWidget(buttons);
}

void DispAppInfo::ShowParamSize(int row) {
    // A row of -1 (no selection) or a row beyond the copied files empties the size field.
    if (row < 0 || static_cast<std::size_t>(row) >= paramFiles_.size()) {
        paramSize_->clear();
        return;
    }
    paramSize_->setText(FormatFileSize(paramFiles_[static_cast<std::size_t>(row)].Size()));
}

}  // namespace dorvanes::ui
