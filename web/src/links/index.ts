// Link spans register their line slots when this module loads.
import './Links';
