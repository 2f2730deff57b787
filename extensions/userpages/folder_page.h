#pragma once
// The boxes as the user sees and arranges them:
//  - BOXES (GET): the folder pane, every box by its display name with its
//    counts, the built-in boxes first, the trash with its way to be emptied;
//  - FOLDERS (GET): the page that makes, renames and removes folders of one's
//    own, with what the last change came to (NOTICE);
//  - FOLDERCREATE (NAME), FOLDERRENAME (BOX, NAME), FOLDERREMOVE (BOX, TOTRASH)
//    (POST): the changes, each back to FOLDERS with its outcome.
// Names come as the forms send them (Shift-JIS) and go to the library as UTF-8.
#include "extensions/userpages/box_actions.h"

namespace kovax::userpages {

BoxReply BoxesPane(const BoxRequest& in);
BoxReply FoldersPage(const BoxRequest& in);
BoxReply CreateFolderCommand(const BoxRequest& in);
BoxReply RenameFolderCommand(const BoxRequest& in);
BoxReply RemoveFolderCommand(const BoxRequest& in);

}  // namespace kovax::userpages
