// Reader page script. This application opens only the author page: the reader page is packed
// with the other pages but nothing links to it, and the reader's commands are not part of this
// build, so its script starts nothing.
"use strict";
