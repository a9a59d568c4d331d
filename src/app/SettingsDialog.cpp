/*
 * Shows the user's settings as a form and reads them back from it. The constructor copies the
 * given settings into the widgets, and settings() builds a new value from what the widgets hold,
 * so the two must convert in opposite ways: 0 stands for an absent number of transfers, and combo
 * box indexes stand for enum values. The dialog saves nothing itself. settingsSummary() stands
 * apart and turns a settings value into one line of text.
 */
#include "app/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

namespace mirevan::app {

namespace {

// Hands back the pointer it was given, so a widget can be created, labelled and stored in one
// expression.
template<typename Field>
Field* named(Field* field, const char* key, const char* description)
{
    field->setObjectName(QString::fromUtf8(key));
    field->setAccessibleDescription(QString::fromUtf8(description));
    field->setToolTip(QString::fromUtf8(description));
    return field;
}

} // namespace

SettingsDialog::SettingsDialog(const convert::UserSettings& settings, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("设置"));
    setWindowTitle(QStringLiteral("设置"));
    auto* form = new QFormLayout(this);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    parallel_ = named(new QSpinBox(this), "并发数", "每节课同时下载的片段数；自动：按网络调整");
    parallel_->setRange(0, 32);
    parallel_->setSpecialValueText(QStringLiteral("自动"));
    // An absent value becomes 0, the minimum, which the box shows as 自动. The box clamps to its
    // range: a stored 40 shows as 32, and settings() then returns 32.
    parallel_->setValue(static_cast<int>(settings.parallelTransfers.value_or(0)));
    form->addRow(QStringLiteral("同时下载(&P)："), parallel_);

    rateLimit_ = named(new QSpinBox(this), "限速KB", "所有下载合计的速度上限；0：不限速");
    rateLimit_->setRange(0, 1 << 20);
    rateLimit_->setSuffix(QStringLiteral(" KB/s"));
    rateLimit_->setSpecialValueText(QStringLiteral("不限速"));
    rateLimit_->setValue(static_cast<int>(settings.rateLimitKiB));
    form->addRow(QStringLiteral("限速(&L)："), rateLimit_);

    keepAwake_ = named(
        new QCheckBox(QStringLiteral("下载时阻止电脑休眠(&S)"), this), "阻止休眠", "下载课程时不让系统进入睡眠");
    keepAwake_->setChecked(settings.keepAwake);
    form->addRow(keepAwake_);

    retries_ = named(new QSpinBox(this), "重试次数", "失败的课程在其他课程之后再试几次");
    retries_->setRange(0, 5);
    retries_->setValue(settings.retries);
    form->addRow(QStringLiteral("重试次数(&R)："), retries_);

    quality_ = named(new QComboBox(this), "清晰度", "有多种清晰度时下载哪一种");
    quality_->addItems({QStringLiteral("最高"), QStringLiteral("最低")});
    // Index 1 means lowest here and in settings(), so the order of the two items above must not
    // change alone.
    quality_->setCurrentIndex(settings.quality == hls::Quality::lowest ? 1 : 0);
    form->addRow(QStringLiteral("清晰度(&Q)："), quality_);

    format_ = named(new QComboBox(this), "输出格式", "转码后的视频文件格式");
    // Adds formats until outputFormatAt() has none for the index. The enum's numeric value is then
    // used as the index, so the enum must count from 0 in the same order.
    for (int index = 0; const auto format = convert::outputFormatAt(index); ++index)
        format_->addItem(QString::fromUtf8(convert::outputFormatName(*format)));
    format_->setCurrentIndex(static_cast<int>(settings.format));
    form->addRow(QStringLiteral("输出格式(&F)："), format_);

    gradeFolders_ = named(new QCheckBox(QStringLiteral("按年级分目录(&G)"), this), "按年级分目录",
        "每个年级的课程放在下载目录中该年级的文件夹里");
    gradeFolders_->setChecked(settings.gradeFolders);
    form->addRow(gradeFolders_);

    notifyAtEnd_ = named(
        new QCheckBox(QStringLiteral("完成时通知(&N)"), this), "完成时通知", "窗口不在前台时，下载结束后发送桌面通知");
    notifyAtEnd_->setChecked(settings.notifyAtEnd);
    form->addRow(notifyAtEnd_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

convert::UserSettings SettingsDialog::settings() const
{
    // Undoes the constructor's conversions: 0 transfers becomes nullopt, 4 stays 4. An index that
    // has no format gives mp4.
    return {.parallelTransfers
        = parallel_->value() > 0 ? std::optional(static_cast<size_t>(parallel_->value())) : std::nullopt,
        .rateLimitKiB = static_cast<std::uint64_t>(rateLimit_->value()),
        .keepAwake = keepAwake_->isChecked(),
        .retries = retries_->value(),
        .quality = quality_->currentIndex() == 1 ? hls::Quality::lowest : hls::Quality::best,
        .format = convert::outputFormatAt(format_->currentIndex()).value_or(convert::OutputFormat::mp4),
        .gradeFolders = gradeFolders_->isChecked(),
        .notifyAtEnd = notifyAtEnd_->isChecked()};
}

std::string settingsSummary(const convert::UserSettings& settings)
{
    std::string summary;
    if (settings.rateLimitKiB > 0)
        summary = "限速 " + std::to_string(settings.rateLimitKiB) + " KB/s";
    // The separator goes in only after a speed limit; with keepAwake alone the text is just
    // "防止休眠中".
    if (settings.keepAwake)
        summary += std::string(summary.empty() ? "" : " · ") + "防止休眠中";
    return summary;
}

} // namespace mirevan::app
