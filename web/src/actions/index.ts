// The actions tray draws into the editor's line place and the paragraph menu when this module loads.
import { registerEditorSlots } from '../editor/slots';
import { LineTray, trayOverflow } from './Tray';

registerEditorSlots({ lineTray: LineTray, trayOverflow });

export { DetailTray, LineTray, TrayGroup, lineShare, trayOverflow, type TrayPlace } from './Tray';
export { SaveStatus, saveState } from './SaveStatus';
