// File cards register their line slot when this module loads.
import './FileCard';
