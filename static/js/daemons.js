// Daemons page. STUB(daemons): the feature behind it is not in this build yet:
// the page keeps its place in the navigation and says so.
import { initPage } from './global.js';

await initPage({ page: 'daemons' });
