// Combo boxes as a screen reader should meet them: named by their caption (the accessible
// name, or the label whose buddy the box is), their current entry as their value. Qt's own
// interface names a combo box by its current entry on Linux ("TLS" instead of "Security:").
#pragma once

namespace zp::gui {

// Puts the interface in place for every combo box made from then on (once, at start-up).
void InstallAccessibleCombo();

}  // namespace zp::gui
